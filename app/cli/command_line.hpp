#pragma once
// The words after "compress": its own flags and the paths. Parsing is pure:
// it returns the request or the text to print before the process ends with
// status 2.
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/cli/tally.hpp"

namespace cli {

struct CompressRequest {
    Mode mode = Mode::Compress;
    std::vector<std::string> paths;
};

struct CommandRefused {
    std::string message;
};

// Flags ("-restore", also with two dashes; "-h"/"-help" asks for the usage)
// may stand anywhere before "--", so that "compress DIR -restore" never
// compresses what was meant to be restored; what follows "--", and a lone
// "-", are paths. At least one path.
std::variant<CompressRequest, CommandRefused> ParseCompressWords(std::span<const std::string> words,
                                                                 std::string_view program);

}  // namespace cli
