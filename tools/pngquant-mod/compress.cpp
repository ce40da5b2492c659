#include "tools/pngquant-mod/compress.hpp"

#include <optional>

#include "tools/pngquant-mod/carry_chunks.hpp"
#include "tools/pngquant-mod/exact_palette.hpp"
#include "tools/pngquant-mod/lossless_encoding.hpp"
#include "tools/pngquant-mod/png_decode.hpp"
#include "tools/pngquant-mod/png_encode.hpp"
#include "tools/pngquant-mod/quality_guard.hpp"

namespace pngquant_mod {

Result<std::vector<std::uint8_t>> Compress(std::span<const std::uint8_t> input, std::string_view name, Quality quality,
                                           const QuantizeSettings& settings, const Guard& guard) {
    auto image = DecodePNG(input, name);
    if (!image.Ok()) return image.Error();
    // An image that a palette holds as it is (every palette input, and any
    // other of at most 256 colours) can come out of the quantiser larger than
    // a lossless re-encode: dithering towards fewer colours fills flat areas
    // with noise. Such an image gets both, and the smaller is written.
    std::optional<IndexedImage> exact = ExactPalette(image.Value());
    auto guarded = GuardedQuantize(image.Value(), quality, settings, guard.previous);
    if (!guarded.Ok()) return guarded.Error();
    if (guard.report != nullptr) *guard.report = guarded.Value();
    image.Value().pixels = {};
    Result<std::vector<std::uint8_t>> encoded = std::move(guarded.Value().encoded);
    if (exact) {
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
