#include "tools/pngquant-mod/compress.hpp"

#include <optional>

#include "tools/pngquant-mod/carry_chunks.hpp"
#include "tools/pngquant-mod/exact_palette.hpp"
#include "tools/pngquant-mod/lossless_encoding.hpp"
#include "tools/pngquant-mod/png_decode.hpp"
#include "tools/pngquant-mod/png_encode.hpp"

namespace pngquant_mod {

Result<std::vector<std::uint8_t>> Compress(std::span<const std::uint8_t> input, std::string_view name, Quality quality,
                                           const QuantizeSettings& settings) {
    auto image = DecodePNG(input, name);
    if (!image.Ok()) return image.Error();
    // An image that a palette holds as it is (every palette input, and any
    // other of at most 256 colours) can come out of the quantiser larger than
    // a lossless re-encode: dithering towards fewer colours fills flat areas
    // with noise. Such an image gets both, and the smaller is written.
    std::optional<IndexedImage> exact = ExactPalette(image.Value());
    auto indexed = Quantize(image.Value(), quality, settings);
    if (!indexed.Ok()) return indexed.Error();
    // The RGBA pixels are the largest buffer; let them go before encoding.
    image.Value().pixels = {};
    auto encoded = EncodeIndexedPNG(indexed.Value());
    if (!encoded.Ok()) return encoded.Error();
    if (exact) {
        indexed.Value().indices = {};
        auto lossless = EncodeLossless(std::move(*exact), image.Value().palette);
        if (!lossless.Ok()) return lossless.Error();
        // Compared as written: the same zlib at the same level over the image
        // data as each candidate filters it, palette and transparency
        // included. advpng or advdef then deflates that same filtered data
        // harder, so both candidates shrink by a similar share and their order
        // holds (it held for every image of our corpus that a palette holds).
        // Equal sizes keep the exact pixels.
        if (lossless.Value().size() <= encoded.Value().size()) encoded = std::move(lossless);
    }
    return CarryChunks(input, encoded.Value());
}

}  // namespace pngquant_mod
