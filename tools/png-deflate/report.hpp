#pragma once
// The size report advancecomp prints on stdout: a line for each file, then
// one for all of them.
#include <cstdint>
#include <string>
#include <string_view>

namespace png_deflate {

// "      791555      435811  55% s.png", with " (note)" after it when note is not empty.
std::string FileLine(std::uint64_t before, std::uint64_t after, std::string_view path, std::string_view note);

// "      791555      435811  55%"
std::string TotalLine(std::uint64_t before, std::uint64_t after);

}  // namespace png_deflate
