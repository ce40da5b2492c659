#pragma once
// A whole run of advpng or advdef: the command line, each file in turn, the
// report, the exit status (0, or 1 after the first failure, as advancecomp).
// Single-threaded; blocks on the file system.
#include <span>
#include <string_view>

#include "tools/png-deflate/recompress.hpp"

namespace png_deflate {

// arguments excludes the program name.
int Main(Tool tool, std::span<const std::string_view> arguments);

}  // namespace png_deflate
