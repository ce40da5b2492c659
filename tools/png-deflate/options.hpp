#pragma once
// The command line of our advpng and advdef: the part of advancecomp's that
// the service uses, spelled as advancecomp spells it. Options and files may
// come in any order ("--" ends the options); one-letter options may be joined
// ("-z3"). Anything else is refused.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/result.hpp"

namespace png_deflate {

// advancecomp's -1 to -4: how hard the compressor tries.
enum class Effort { kFast = 1, kNormal = 2, kExtra = 3, kInsane = 4 };

enum class Command {
    kNone,        // no arguments at all: the usage text, as advancecomp prints it
    kHelp,        // -h, --help
    kVersion,     // -V, --version
    kRecompress,  // -z, --recompress
};

struct Options {
    Command command = Command::kNone;
    // advancecomp's default is -2.
    Effort effort = Effort::kNormal;
    bool quiet = false;
    // Our own, not advancecomp's: the owner's metadata goes too.
    bool strip = false;
    std::vector<std::string> files;
};

// arguments excludes the program name. Errors read as advancecomp's do
// ("Unknown option `x'", "No command specified").
util::Result<Options> ParseOptions(std::span<const std::string_view> arguments);

// program is "advpng" or "advdef".
std::string Usage(std::string_view program);

}  // namespace png_deflate
