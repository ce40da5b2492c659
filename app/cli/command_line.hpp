#pragma once
// The words after "compress": its own flags and the paths. Parsing is pure:
// it returns the request or the text to print before the process ends with
// status 2.
#include <optional>
#include <span>
#include <string>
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

struct CommandRefused {
    std::string message;
};

// Flags ("-restore", "-profile NAME" or "-profile=NAME", "-strip", each also
// with two dashes; "-h"/"-help" asks for the usage)
// may stand anywhere before "--", so that "compress DIR -restore" never
// compresses what was meant to be restored; what follows "--", and a lone
// "-", are paths. At least one path.
std::variant<CompressRequest, CommandRefused> ParseCompressWords(std::span<const std::string> words,
                                                                 std::string_view program);

}  // namespace cli
