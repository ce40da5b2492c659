#pragma once
// The command line of pngquant-mod: the subset of pngquant's that the service
// uses, with pngquant's spelling.
#include <span>
#include <string>
#include <string_view>

#include "tools/pngquant-mod/failure.hpp"

namespace pngquant_mod {

enum class Overwrite { kRefuse, kAllow };

struct Quality {
    int minimum = 0;
    int maximum = 100;
};

struct Options {
    bool help = false;
    std::string input;
    std::string output;
    Quality quality;
    Overwrite overwrite = Overwrite::kRefuse;
};

// arguments excludes the program name.
Result<Options> ParseOptions(std::span<const std::string_view> arguments);

// Parses "MIN-MAX", both in 0..100 and MIN <= MAX.
Result<Quality> ParseQuality(std::string_view text);

std::string Usage();

}  // namespace pngquant_mod
