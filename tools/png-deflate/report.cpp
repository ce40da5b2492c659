#include "tools/png-deflate/report.hpp"

#include <fmt/format.h>

namespace png_deflate {

namespace {

// Sizes in 12 columns each, then the share the new size is of the old,
// rounded down, in three ("  0" for an empty file).
std::string sizes(std::uint64_t before, std::uint64_t after) {
    const std::uint64_t percent = before == 0 ? 0 : after * 100 / before;
    return fmt::format("{:>12}{:>12} {:>3}%", before, after, percent);
}

}  // namespace

std::string FileLine(std::uint64_t before, std::uint64_t after, std::string_view path, std::string_view note) {
    std::string line = sizes(before, after) + " " + std::string(path);
    if (!note.empty()) line += fmt::format(" ({})", note);
    return line + "\n";
}

std::string TotalLine(std::uint64_t before, std::uint64_t after) { return sizes(before, after) + "\n"; }

}  // namespace png_deflate
