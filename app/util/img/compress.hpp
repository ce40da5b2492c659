#pragma once
// Runs one external image tool on one file, from the tools folder (BinDir),
// and turns the run into bytes or an error. Stateless; blocks the calling
// thread for the whole run; many runs may go on at once.
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

struct ToolResult {
    std::string bytes;
    util::Error error;
};

// The executable BinDir/<name>.exe, run with the arguments in BinDir. Success
// is exit status 0 with nothing on standard error.
ToolResult execute(const std::string& name, const std::vector<std::string>& arguments);

ToolResult Pngquant(const std::string& path);
ToolResult Advpng(const std::string& path);
ToolResult Advdef(const std::string& path);
// Runs cjpeg-mod and writes what it printed over the file at path.
ToolResult Cjpeg(const std::string& path);

}  // namespace img
