/*
 * Holds the usage texts of the commands and turns the words after the service's options into a
 * request, a help text or a refusal. Nothing is printed here: each outcome is returned for the
 * caller to act on. AskedForHelp looks at the whole list, command name included, while the two
 * parsers expect only what follows the name, since they take a word without a dash as a path. The
 * parsers recognise the help flags themselves too, so they also work without that earlier check.
 */
#include "app/cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/cfg/duration.hpp"
#include "app/cfg/options.hpp"
#include "app/util/text.hpp"

namespace cli {
namespace {

// The words IsCommand accepts; "help" is not among them because AskedForHelp handles it
// separately. A new command needs an entry and a larger size here, a branch in CommandUsage, and a
// mention in HelpText and RefuseCommand.
constexpr std::array<std::string_view, 4> kCommands{"compress", "watch", "forget", "cache"};

// With one dash or two, as every flag of ours.
bool IsHelpFlag(std::string_view word) {
    // The size is checked first because word[1] is read next. The name must match whole, so
    // "-help=x" is no help flag.
    if (word.size() < 2 || word.front() != '-') return false;
    const std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    return name == "h" || name == "help";
}

// The exit statuses and defaults in this text are decided by other code and have to be kept in
// step by hand. The default profile named here is the one CompressRequest::Settings uses when only
// -strip is given.
std::string CompressUsage(std::string_view program) {
    return fmt::format(
        "Usage: {0} [options] compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH...\n"
        "  Compresses the PNG and JPEG images in the files and folders given, in place,\n"
        "  keeping each original in the cache folder; with -restore, puts the originals back.\n"
        "  The options before \"compress\" are the service's (-cacheDir, -binDir); see {0} -help.\n"
        "  Exit status: 0 when every image ended compressed or no smaller (restored or with\n"
        "  nothing to restore), 1 when any failed or a path is missing, 2 on bad usage,\n"
        "  128 + the signal when stopped by one.\n"
        "Options:\n"
        "  -restore   put the originals back instead of compressing\n"
        "  -profile NAME  lossless (the same pixels), balanced (the default) or smaller (lower\n"
        "             quality), for this run; without it the settings chosen on the page hold\n"
        "  -strip     drop the metadata but the colour profile and the orientation\n"
        "  -h, -help  print this text\n"
        "  --         the words after it are paths, even those that start with \"-\"\n",
        program);
}

// The "2s" here repeats the initial value of Settle in conf::cfg, so the two change together.
std::string WatchUsage(std::string_view program) {
    return fmt::format(
        "Usage: {0} [options] watch [-settle DURATION] [-profile lossless|balanced|smaller] [-strip] PATH...\n"
        "  Keeps the folders given compressed until stopped (Ctrl-C): the images in them are\n"
        "  compressed at once, and every PNG or JPEG written or moved into them later once it\n"
        "  has stood unchanged for the settle time; each original is kept in the cache folder.\n"
        "  One line per image as its compression ends, and one when a folder goes or comes back.\n"
        "  The options before \"watch\" are the service's (-cacheDir, -binDir, -settle); see {0} -help.\n"
        "  Exit status: 0 when stopped by SIGINT or SIGTERM, 1 when watching cannot start,\n"
        "  2 on bad usage or a path that is not a folder.\n"
        "Options:\n"
        "  -settle DURATION  how long an image must keep its size and time before it is taken\n"
        "             (\"500ms\", \"2s\"; default the service's -settle, 2s)\n"
        "  -profile NAME  lossless (the same pixels), balanced (the default) or smaller (lower\n"
        "             quality), for this run; without it the settings chosen on the page hold\n"
        "  -strip     drop the metadata but the colour profile and the orientation\n"
        "  -h, -help  print this text\n"
        "  --         the words after it are paths, even those that start with \"-\"\n",
        program);
}

// RunCache prints this text both for a help flag and after an unexpected word.
std::string CacheUsage(std::string_view program) {
    return fmt::format(
        "Usage: {0} [-cacheDir DIR] cache [-prune]\n"
        "  Tells what the cache folder holds: originals kept, records, thumbnails, temporaries.\n"
        "Options:\n"
        "  -prune     remove what no record needs and say what was removed\n"
        "  -h, -help  print this text\n",
        program);
}

std::string ForgetUsage(std::string_view program) {
    return fmt::format(
        "Usage: {0} [-cacheDir DIR] forget PATH...\n"
        "  Keeps the compressed images under the paths as they are and lets their originals\n"
        "  go from the cache: they are never compressed again, and can no longer be restored.\n"
        "Options:\n"
        "  -h, -help  print this text\n"
        "  --         the words after it are paths, even those that start with \"-\"\n",
        program);
}

// Appends compress's usage to the problem. RefuseWatch does the same with watch's, so each parser
// has to call its own.
CommandRefused Refuse(std::string_view problem, std::string_view program) {
    return CommandRefused{fmt::format("{}\n{}", problem, CompressUsage(program))};
}

CommandRefused RefuseWatch(std::string_view problem, std::string_view program) {
    return CommandRefused{fmt::format("{}\n{}", problem, WatchUsage(program))};
}

// A flag's name without its one or two dashes.
std::string_view FlagName(std::string_view word) { return word.substr(word[1] == '-' ? 2 : 1); }

}  // namespace

bool IsCommand(std::string_view word) { return std::ranges::find(kCommands, word) != kCommands.end(); }

// The option list comes from conf::OptionList, so an option added to that table shows up here by
// itself. The help flags are not in the table and are therefore written out.
std::string HelpText(std::string_view program) {
    return fmt::format(
        "Usage: {0} [options] [COMMAND [ARGUMENTS]]\n"
        "Commands:\n"
        "  (none)    serve the page and the API on -host and -port until stopped\n"
        "  compress  compress the images in the files and folders given, in place (-restore puts them back)\n"
        "  watch     keep the folders given compressed, each image soon after it arrives, until stopped\n"
        "  forget    keep the compressed images under the paths as they are, their originals let go\n"
        "  cache     tell what the cache folder holds (-prune removes what no record needs)\n"
        "  help      print this text; \"help COMMAND\" or \"COMMAND -h\" prints that command's usage\n"
        "Options (before the command):\n"
        "{1}"
        "  -h, -help\n"
        "    \tprint this text and exit\n",
        program, conf::OptionList());
}

// Any name not tested here gets compress's text, so an unchecked word should pass IsCommand first,
// as it does in AskedForHelp.
std::string CommandUsage(std::string_view command, std::string_view program) {
    if (command == "cache") return CacheUsage(program);
    if (command == "forget") return ForgetUsage(program);
    if (command == "watch") return WatchUsage(program);
    return CompressUsage(program);
}

// The word comes straight from the command line, so it is escaped before it goes into the message.
// Unlike the parsers' refusals, this one points to help instead of printing a full usage.
CommandRefused RefuseCommand(std::string_view word, std::string_view program) {
    return CommandRefused{fmt::format(
        "velk: unknown command \"{}\"; the commands are \"compress\", \"watch\", \"forget\", \"cache\" and \"help\"\n"
        "Usage: {} [options] [COMMAND [ARGUMENTS]]; \"{} help\" lists the commands\n",
        util::EscapeControls(word), program, program)};
}

// nullopt means that no help was asked for and the caller goes on. That covers an empty list, a
// command without a help flag, and an unknown first word, which is not refused here.
std::optional<std::variant<HelpAsked, CommandRefused>> AskedForHelp(std::span<const std::string> words,
                                                                    std::string_view program) {
    if (words.empty()) return std::nullopt;
    const std::string& command = words.front();
    if (command == "help") {
        if (words.size() == 1) return HelpAsked{HelpText(program)};
        if (words.size() == 2 && IsCommand(words[1])) return HelpAsked{CommandUsage(words[1], program)};
        // For "help frob" the refusal names "frob".
        return RefuseCommand(words.back(), program);
    }
    if (!IsCommand(command)) return std::nullopt;
    // A help flag before "--" wins even when a parser would refuse an earlier word, as in
    // "compress -bogus -h". The scan does not know which flags take a value, so "-profile -h" asks
    // for help as well.
    for (const std::string& word : words.subspan(1)) {
        if (word == "--") break;
        if (IsHelpFlag(word)) return HelpAsked{CommandUsage(command, program)};
    }
    return std::nullopt;
}

// Flags and paths may be mixed until "--", after which each word is a path. A repeated -profile
// replaces the earlier one, and the first bad word ends the parse.
std::variant<CompressRequest, HelpAsked, CommandRefused> ParseCompressWords(std::span<const std::string> words,
                                                                            std::string_view program) {
    CompressRequest request;
    bool flagsEnded = false;
    bool profileNext = false;
    for (const std::string& word : words) {
        // This test has to come before those for paths and "--", because the word after a bare
        // -profile is its value whatever it looks like. Even "--" is read as a profile name there.
        if (profileNext) {
            profileNext = false;
            request.profile = img::ProfileNamed(word);
            if (!request.profile) {
                return Refuse(
                    fmt::format("invalid value \"{}\" for flag -profile: lossless, balanced or smaller", word),
                    program);
            }
            continue;
        }
        // A lone "-" and an empty word are paths. The size check also guarantees that word[1]
        // exists for the lines below.
        if (flagsEnded || word.size() < 2 || word.front() != '-') {
            request.paths.push_back(word);
            continue;
        }
        if (word == "--") {
            flagsEnded = true;
            continue;
        }
        const std::string_view name = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
        if (name == "restore") {
            request.mode = Mode::Restore;
        } else if (name == "strip") {
            request.strip = true;
        } else if (name == "profile") {
            profileNext = true;
        } else if (name.starts_with("profile=")) {
            // 8 is the length of "profile=", so "-profile=smaller" leaves "smaller".
            const std::string_view value = name.substr(8);
            request.profile = img::ProfileNamed(value);
            if (!request.profile) {
                return Refuse(
                    fmt::format("invalid value \"{}\" for flag -profile: lossless, balanced or smaller", value),
                    program);
            }
        } else if (name == "h" || name == "help") {
            return HelpAsked{CompressUsage(program)};
        } else {
            return Refuse(fmt::format("flag provided but not defined: -{}", name), program);
        }
    }
    // Still set when the words end right after -profile. This is reported before a missing path,
    // so a bare "compress -profile" is told about the flag.
    if (profileNext) return Refuse("flag needs an argument: -profile", program);
    if (request.paths.empty()) return Refuse("compress: no path given", program);
    return request;
}

// nullopt when neither flag was given, which leaves the choice to the settings made on the page.
// With -strip alone the profile becomes Balanced, whatever the page says. strip is passed on
// inverted.
std::optional<img::CompressionSettings> CompressRequest::Settings() const {
    if (!profile && !strip) return std::nullopt;
    return img::CompressionSettings{profile.value_or(img::Profile::Balanced), !strip};
}

// Follows the same rules as ParseCompressWords, but two flags take a value here, so the waiting
// flag is remembered by name instead of by a bool.
std::variant<WatchRequest, HelpAsked, CommandRefused> ParseWatchWords(std::span<const std::string> words,
                                                                      std::string_view program) {
    WatchRequest request;
    bool flagsEnded = false;
    // The flag whose value the next word is, if any.
    std::string_view valueOf;
    // Stores one value in the request, which it holds by reference, and returns a refusal only
    // when the value cannot be read. Any flag other than "profile" is treated as settle, so a
    // third flag with a value needs its own branch.
    const auto take = [&request, program](std::string_view flag,
                                          std::string_view value) -> std::optional<CommandRefused> {
        if (flag == "profile") {
            request.profile = img::ProfileNamed(value);
            if (request.profile) return std::nullopt;
            return RefuseWatch(
                fmt::format("invalid value \"{}\" for flag -profile: lossless, balanced or smaller", value), program);
        }
        request.settle = conf::ParseDuration(value);
        // Tests whether a duration was read, not whether it is above zero: "-settle 0" is
        // accepted.
        if (request.settle) return std::nullopt;
        return RefuseWatch(
            fmt::format("invalid value \"{}\" for flag -settle: a duration such as \"500ms\" or \"2s\"", value),
            program);
    };
    for (const std::string& word : words) {
        if (!valueOf.empty()) {
            // The exchange empties valueOf while handing the flag over, so the word after this one
            // is read normally again.
            if (auto refused = take(std::exchange(valueOf, {}), word)) return *refused;
            continue;
        }
        if (flagsEnded || word.size() < 2 || word.front() != '-') {
            request.paths.push_back(word);
            continue;
        }
        if (word == "--") {
            flagsEnded = true;
            continue;
        }
        const std::string_view name = FlagName(word);
        const std::size_t equals = name.find('=');
        // Without "=", equals is npos and substr returns the whole name. "-settle=500ms" splits
        // into "settle" and "500ms".
        const std::string_view flag = name.substr(0, equals);
        if (flag == "profile" || flag == "settle") {
            if (equals == std::string_view::npos) {
                // flag is a view into an element of words, not into a local copy, so it is still
                // valid when the next word is read.
                valueOf = flag;
            } else if (auto refused = take(flag, name.substr(equals + 1))) {
                return *refused;
            }
        } else if (name == "strip") {
            request.strip = true;
        } else if (name == "h" || name == "help") {
            return HelpAsked{WatchUsage(program)};
        } else {
            // strip and the help flags are compared by their full name, so "-strip=true" is
            // refused here.
            return RefuseWatch(fmt::format("flag provided but not defined: -{}", name), program);
        }
    }
    if (!valueOf.empty()) return RefuseWatch(fmt::format("flag needs an argument: -{}", valueOf), program);
    if (request.paths.empty()) return RefuseWatch("watch: no path given", program);
    return request;
}

// Works as CompressRequest::Settings does; the settle time is not part of the result and is read
// from the request itself.
std::optional<img::CompressionSettings> WatchRequest::Settings() const {
    if (!profile && !strip) return std::nullopt;
    return img::CompressionSettings{profile.value_or(img::Profile::Balanced), !strip};
}

}  // namespace cli
