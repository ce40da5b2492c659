#pragma once
// One run of pngquant-mod: read the input, compress it, replace the output.
// Single-threaded; blocks on the file system.
#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/options.hpp"

namespace pngquant_mod {

[[nodiscard]] Failure Run(const Options& options);

}  // namespace pngquant_mod
