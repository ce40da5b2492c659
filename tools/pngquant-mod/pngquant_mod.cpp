#include "tools/pngquant-mod/pngquant_mod.hpp"

#include <fmt/format.h>

#include "tools/pngquant-mod/compress.hpp"
#include "tools/pngquant-mod/file_io.hpp"

namespace pngquant_mod {

Failure Run(const Options& options) {
    // Checked before any work, as pngquant does, so a refusal is cheap.
    if (options.overwrite == Overwrite::kRefuse && PathExists(options.output)) {
        return Failure{kNotOverwriting, fmt::format("{}: exists; not overwriting (use -f)", options.output)};
    }
    auto input = ReadInput(options.input);
    if (!input.Ok()) return input.Error();
    auto output = Compress(input.Value(), options.input, options.quality);
    if (!output.Ok()) return output.Error();
    return ReplaceFile(options.output, output.Value());
}

}  // namespace pngquant_mod
