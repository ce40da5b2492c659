#include "tools/pngquant-mod/png_encode.hpp"

#include <spng.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace pngquant_mod {

namespace {

using EncoderPtr = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
};

Failure encodeFailure(int error) {
    return Failure{error == SPNG_EMEM ? kOutOfMemory : kInternalError, fmt::format("encode: {}", spng_strerror(error))};
}

// Rows packed to bitDepth bits a pixel, leftmost pixel in the high bits.
std::vector<std::uint8_t> packRows(const IndexedImage& image, int bitDepth) {
    if (bitDepth == 8) return image.indices;
    const std::size_t perByte = static_cast<std::size_t>(8 / bitDepth);
    const std::size_t rowBytes = (image.width + perByte - 1) / perByte;
    std::vector<std::uint8_t> packed(rowBytes * image.height, 0);
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.indices.data() + y * image.width;
        std::uint8_t* out = packed.data() + y * rowBytes;
        for (std::size_t x = 0; x < image.width; ++x) {
            const int shift = 8 - bitDepth * static_cast<int>(x % perByte + 1);
            out[x / perByte] = static_cast<std::uint8_t>(out[x / perByte] | (row[x] << shift));
        }
    }
    return packed;
}

}  // namespace

int BitDepthFor(std::size_t paletteSize) {
    if (paletteSize <= 2) return 1;
    if (paletteSize <= 4) return 2;
    if (paletteSize <= 16) return 4;
    return 8;
}

Result<std::vector<std::uint8_t>> EncodeIndexedPNG(const IndexedImage& image, Filtering filtering) {
    EncoderPtr encoder(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
    if (!encoder) return Failure{kOutOfMemory, "encode: out of memory"};
    spng_set_option(encoder.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(encoder.get(), SPNG_IMG_COMPRESSION_LEVEL, Z_BEST_COMPRESSION);
    spng_set_option(encoder.get(), SPNG_IMG_MEM_LEVEL, MAX_MEM_LEVEL);
    // Palette indices are not magnitudes; predicting them from neighbours
    // mostly adds noise, which is why indexed PNGs are written unfiltered
    // unless the caller ordered the palette for prediction.
    spng_set_option(encoder.get(), SPNG_FILTER_CHOICE,
                    filtering == Filtering::kNone ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_ALL);

    const int bitDepth = BitDepthFor(image.palette.size());
    spng_ihdr header{};
    header.width = image.width;
    header.height = image.height;
    header.bit_depth = static_cast<std::uint8_t>(bitDepth);
    header.color_type = SPNG_COLOR_TYPE_INDEXED;
    if (const int error = spng_set_ihdr(encoder.get(), &header)) return encodeFailure(error);

    spng_plte palette{};
    palette.n_entries = static_cast<std::uint32_t>(image.palette.size());
    for (std::size_t entry = 0; entry < image.palette.size(); ++entry) {
        palette.entries[entry] =
            spng_plte_entry{image.palette[entry].red, image.palette[entry].green, image.palette[entry].blue, 255};
    }
    if (const int error = spng_set_plte(encoder.get(), &palette)) return encodeFailure(error);

    if (const std::size_t length = image.TransparencyLength(); length > 0) {
        spng_trns transparency{};
        transparency.n_type3_entries = static_cast<std::uint32_t>(length);
        for (std::size_t entry = 0; entry < length; ++entry) {
            transparency.type3_alpha[entry] = image.palette[entry].alpha;
        }
        if (const int error = spng_set_trns(encoder.get(), &transparency)) return encodeFailure(error);
    }

    const std::vector<std::uint8_t> rows = packRows(image, bitDepth);
    if (const int error =
            spng_encode_image(encoder.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
        return encodeFailure(error);
    }
    std::size_t length = 0;
    int error = 0;
    const std::unique_ptr<void, FreeBuffer> buffer(spng_get_png_buffer(encoder.get(), &length, &error));
    if (!buffer) return encodeFailure(error != 0 ? error : SPNG_EMEM);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace pngquant_mod
