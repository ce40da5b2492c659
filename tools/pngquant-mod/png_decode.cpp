/*
 * Turns the bytes of a PNG file into RGBA pixels, together with its gamma and palette. The
 * signature and the header's dimensions are checked first, so an oversized picture is refused
 * before its pixel buffer is allocated. One spng context carries the state through the calls, and
 * its limits are set before it is given the file. Errors up to and including the pixel decode end
 * in a Failure, while an absent gamma or tRNS only leaves a default.
 */
#include "tools/pngquant-mod/png_decode.hpp"

#include <spng.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "tools/pngquant-mod/limits.hpp"

namespace pngquant_mod {

namespace {

using DecoderPtr = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

Failure cannotDecode(std::string_view name, int error) {
    return Failure{kCannotDecode, fmt::format("cannot decode image {}: {}", name, spng_strerror(error))};
}

}  // namespace

Result<RGBAImage> DecodePNG(std::span<const std::uint8_t> file, std::string_view name) {
    // The length is tested first because std::equal would read past the end of an empty or very
    // short file.
    if (file.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin())) {
        return Failure{kCannotDecode, fmt::format("cannot decode image {}: not a PNG file", name)};
    }
    DecoderPtr decoder(spng_ctx_new(0), &spng_ctx_free);
    if (!decoder) return Failure{kOutOfMemory, "decode: out of memory"};
    // A damaged ancillary chunk costs only that chunk; damaged image data is an error.
    spng_set_crc_action(decoder.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_image_limits(decoder.get(), kMaxSide, kMaxSide);
    spng_set_chunk_limits(decoder.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
    if (const int error = spng_set_png_buffer(decoder.get(), file.data(), file.size())) {
        return cannotDecode(name, error);
    }

    spng_ihdr header{};
    if (const int error = spng_get_ihdr(decoder.get(), &header)) return cannotDecode(name, error);
    // One side is widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass
    // the test.
    if (std::uint64_t{header.width} * header.height > kMaxPixels) {
        return Failure{kCannotDecode, fmt::format("cannot decode image {}: {}x{} is more than {} pixels", name,
                                                  header.width, header.height, kMaxPixels)};
    }

    RGBAImage image;
    image.width = header.width;
    image.height = header.height;
    std::size_t size = 0;
    if (const int error = spng_decoded_image_size(decoder.get(), SPNG_FMT_RGBA8, &size)) {
        return cannotDecode(name, error);
    }
    image.pixels.resize(size);
    // SPNG_DECODE_TRNS turns tRNS into alpha; without it those pixels would come out opaque.
    if (const int error =
            spng_decode_image(decoder.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
        return cannotDecode(name, error);
    }

    // libimagequant weighs colour differences by the file's gamma; it maps the
    // palette back with the same gamma, so the pixels keep their meaning.
    double gamma = 0;
    // liq_image_create_rgba refuses a gamma above 1, so such a value is treated as absent.
    if (spng_get_gama(decoder.get(), &gamma) == 0 && gamma > 0 && gamma <= 1) image.gamma = gamma;

    spng_plte palette{};
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED && spng_get_plte(decoder.get(), &palette) == 0) {
        spng_trns transparency{};
        const bool hasTransparency = spng_get_trns(decoder.get(), &transparency) == 0;
        for (std::uint32_t entry = 0; entry < palette.n_entries; ++entry) {
            const spng_plte_entry& color = palette.entries[entry];
            // tRNS may be shorter than PLTE: with 16 entries and 3 alphas, entries 3 to 15 get
            // 255.
            const bool translucent = hasTransparency && entry < transparency.n_type3_entries;
            image.palette.push_back(PaletteColor{color.red, color.green, color.blue,
                                                 translucent ? transparency.type3_alpha[entry] : std::uint8_t{255}});
        }
    }
    return image;
}

}  // namespace pngquant_mod
