#pragma once
// The words after the options: which command, its own flags and the paths,
// and the help texts. Parsing is pure: it returns the request, the text that
// was asked for (printed on standard output, status 0) or the text to print
// on the error console before the process ends with status 2.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cli/tally.hpp"
#include "app/img/compression_settings.hpp"

namespace cli {

struct CompressRequest {
    Mode mode = Mode::Compress;
    std::vector<std::string> paths;
    // -profile NAME and -strip: the settings of this run for every image;
    // none given, the owner's settings kept in the cache.
    std::optional<img::Profile> profile;
    bool strip = false;
    // The settings the flags ask for, if they ask for any.
    std::optional<img::CompressionSettings> Settings() const;
};

struct WatchRequest {
    std::vector<std::string> paths;
    std::optional<img::Profile> profile;
    bool strip = false;
    // -settle DURATION: this run's settle time instead of the service's option.
    std::optional<std::chrono::milliseconds> settle;
    std::optional<img::CompressionSettings> Settings() const;
};

// A help text that was asked for: what was asked is done.
struct HelpAsked {
    std::string text;
};

struct CommandRefused {
    std::string message;
};

// The one-shot commands, as the first word after the options names them.
bool IsCommand(std::string_view word);

// How to call velk: the commands, one line each, then the service's options.
std::string HelpText(std::string_view program);
// The usage and options of one command (IsCommand(command)).
std::string CommandUsage(std::string_view command, std::string_view program);
// A word that names no command, with the line that says how to call velk.
CommandRefused RefuseCommand(std::string_view word, std::string_view program);

// Whether the words after the options (the command first) ask for a help
// text instead of a run: "help" alone asks for HelpText, "help COMMAND" and a
// command's "-h", "-help" or "--help" before "--" for that command's usage.
// Refused: "help" with a word that names no command. None: a run, or a word
// that names no command (RefuseCommand tells that).
std::optional<std::variant<HelpAsked, CommandRefused>> AskedForHelp(std::span<const std::string> words,
                                                                    std::string_view program);

// Flags ("-restore", "-profile NAME" or "-profile=NAME", "-strip", each also
// with two dashes; "-h"/"-help" asks for the usage)
// may stand anywhere before "--", so that "compress DIR -restore" never
// compresses what was meant to be restored; what follows "--", and a lone
// "-", are paths. At least one path.
std::variant<CompressRequest, HelpAsked, CommandRefused> ParseCompressWords(std::span<const std::string> words,
                                                                            std::string_view program);

// The same for "watch": "-settle DURATION" (or "-settle=DURATION"),
// "-profile NAME" and "-strip" anywhere before "--"; at least one path.
std::variant<WatchRequest, HelpAsked, CommandRefused> ParseWatchWords(std::span<const std::string> words,
                                                                      std::string_view program);

}  // namespace cli
