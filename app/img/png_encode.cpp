#include "app/img/thumbnail.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <spng.h>
#include <zlib.h>

namespace img {

namespace {

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

struct FreeWithC {
    void operator()(void* memory) const { std::free(memory); }
};

// Run-length matching after libspng's per-row filter choice: on thumbnails of
// real photos and screenshots it encodes about 3.5 times faster than zlib's
// default level, for files 2-3% larger.
constexpr int kCompressionStrategy = Z_RLE;

std::uint8_t colourType(std::uint8_t channels) {
    switch (channels) {
        case 1: return SPNG_COLOR_TYPE_GRAYSCALE;
        case 2: return SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
        case 3: return SPNG_COLOR_TYPE_TRUECOLOR;
        default: return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    }
}

util::Error encoderError(int code) { return util::Error(fmt::format("png: {}", spng_strerror(code))); }

}  // namespace

util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image) {
    if (!image.Consistent()) {
        return util::Error(fmt::format("png: cannot encode a {}x{} image of {} channels, {} bit, {} bytes", image.width,
                                       image.height, image.channels, image.bitDepth, image.pixels.size()));
    }
    const SpngContext context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!context) return util::Error("png: out of memory");
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(context.get(), SPNG_IMG_COMPRESSION_STRATEGY, kCompressionStrategy);
    spng_ihdr header{};
    header.width = image.width;
    header.height = image.height;
    header.bit_depth = image.bitDepth;
    header.color_type = colourType(image.channels);
    if (const int code = spng_set_ihdr(context.get(), &header)) return encoderError(code);
    // SPNG_FMT_PNG takes 16-bit samples in host order, as Image holds them.
    if (const int code = spng_encode_image(context.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                                           SPNG_ENCODE_FINALIZE)) {
        return encoderError(code);
    }
    std::size_t length = 0;
    int code = 0;
    const std::unique_ptr<void, FreeWithC> buffer(spng_get_png_buffer(context.get(), &length, &code));
    if (!buffer) return encoderError(code);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace img
