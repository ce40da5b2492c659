#include "tools/pngquant-mod/pngquant_mod.hpp"

#include <fmt/format.h>

#include "tools/pngquant-mod/carry_chunks.hpp"
#include "tools/pngquant-mod/file_io.hpp"
#include "tools/pngquant-mod/png_decode.hpp"
#include "tools/pngquant-mod/png_encode.hpp"
#include "tools/pngquant-mod/quantize.hpp"

namespace pngquant_mod {

Failure Run(const Options& options) {
    // Checked before any work, as pngquant does, so a refusal is cheap.
    if (options.overwrite == Overwrite::kRefuse && PathExists(options.output)) {
        return Failure{kNotOverwriting, fmt::format("{}: exists; not overwriting (use -f)", options.output)};
    }
    auto input = ReadInput(options.input);
    if (!input.Ok()) return input.Error();
    auto image = DecodePNG(input.Value(), options.input);
    if (!image.Ok()) return image.Error();
    auto indexed = Quantize(image.Value(), options.quality);
    if (!indexed.Ok()) return indexed.Error();
    // The RGBA pixels are the largest buffer; let them go before encoding.
    image.Value().pixels = {};
    auto encoded = EncodeIndexedPNG(indexed.Value());
    if (!encoded.Ok()) return encoded.Error();
    return ReplaceFile(options.output, CarryChunks(input.Value(), encoded.Value()));
}

}  // namespace pngquant_mod
