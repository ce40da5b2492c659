#include "app/img/png_decode.hpp"

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <spng.h>

#include "app/img/png_stream.hpp"
#include "app/img/raster_limits.hpp"
#include "app/img/resize.hpp"
#include "app/img/thumbnail_size.hpp"

namespace img {

namespace {

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

int readFromSource(spng_ctx*, void* user, void* destination, std::size_t length) {
    FileSource& source = *static_cast<FileSource*>(user);
    if (source.Read(static_cast<std::uint8_t*>(destination), length) == length) return 0;
    return source.ReadErrno() != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

// What libspng is asked to decode to, and what that gives.
struct Layout {
    int format = SPNG_FMT_PNG;
    int flags = 0;
    std::uint8_t channels = 0;
    std::uint8_t bitDepth = 8;
};

// The smallest layout that keeps the file's information: grey stays grey,
// 16 bit stays 16 bit, and alpha appears only when the file has some.
Layout layoutFor(const spng_ihdr& header, bool hasTransparency) {
    const bool wide = header.bit_depth == 16;
    const std::uint8_t depth = wide ? 16 : 8;
    switch (header.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (hasTransparency) return {wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8, SPNG_DECODE_TRNS, 2, depth};
            return {wide ? SPNG_FMT_PNG : SPNG_FMT_G8, 0, 1, depth};
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return {SPNG_FMT_PNG, 0, 2, depth};
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (hasTransparency) return {wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, 4, depth};
            return {wide ? SPNG_FMT_PNG : SPNG_FMT_RGB8, 0, 3, depth};
        case SPNG_COLOR_TYPE_INDEXED:
            if (hasTransparency) return {SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, 4, 8};
            return {SPNG_FMT_RGB8, 0, 3, 8};
        default: return {wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, 0, 4, depth};
    }
}

class PNGDecoder {
public:
    PNGDecoder(FileSource& source, const std::string& path, std::uint32_t box)
        : source_(source), path_(path), box_(box), context_(spng_ctx_new(0), spng_ctx_free) {}

    util::Result<Image> Run();

private:
    // A failed libspng call as our error: the file's read error when there
    // was one, otherwise libspng's own text.
    util::Error failure(int code) const {
        if (source_.ReadErrno() != 0) return util::Error::FromErrno("read", path_, source_.ReadErrno());
        return util::Error(fmt::format("png: {}", spng_strerror(code)));
    }
    // Reads the chunks after the image data up to IEND, so that a file cut
    // after its last row fails like one cut anywhere else.
    util::Error finish() const {
        if (const int code = spng_decode_chunks(context_.get())) return failure(code);
        return {};
    }
    util::Result<Image> decodeWhole(const Layout& layout, Size size);
    util::Result<Image> decodeRows(const Layout& layout, Size size, Size target);
    util::Result<Image> decodeInterlaced(const Layout& layout, Size size, Size target);

    FileSource& source_;
    const std::string& path_;
    std::uint32_t box_;
    SpngContext context_;
};

util::Result<Image> PNGDecoder::Run() {
    if (!context_) return util::Error("png: out of memory");
    spng_ctx* context = context_.get();
    spng_set_png_stream(context, readFromSource, &source_);
    spng_set_image_limits(context, limits::kMaxSide, limits::kMaxSide);
    spng_set_chunk_limits(context, limits::kMaxThumbnailChunkBytes, limits::kMaxThumbnailChunkCacheBytes);
    spng_ihdr header{};
    if (const int code = spng_get_ihdr(context, &header)) return failure(code);
    if (!limits::WithinPixelLimits(header.width, header.height)) {
        return util::Error(fmt::format("png: image too large: {}x{} pixels", header.width, header.height));
    }
    spng_trns transparency{};
    const int trnsCode = spng_get_trns(context, &transparency);
    if (trnsCode != 0 && trnsCode != SPNG_ECHUNKAVAIL) return failure(trnsCode);
    const Layout layout = layoutFor(header, trnsCode == 0);
    const Size size{header.width, header.height};
    if (FitsBox(size, box_)) return decodeWhole(layout, size);
    const Size target = ThumbnailSize(size, box_);
    // Adam7 spreads each row over seven passes, so only a whole image can be
    // handed on row by row.
    if (header.interlace_method != SPNG_INTERLACE_NONE) return decodeInterlaced(layout, size, target);
    return decodeRows(layout, size, target);
}

util::Result<Image> PNGDecoder::decodeWhole(const Layout& layout, Size size) {
    std::size_t bytes = 0;
    if (const int code = spng_decoded_image_size(context_.get(), layout.format, &bytes)) return failure(code);
    Image image;
    image.width = size.width;
    image.height = size.height;
    image.channels = layout.channels;
    image.bitDepth = layout.bitDepth;
    image.pixels.resize(bytes);
    if (const int code = spng_decode_image(context_.get(), image.pixels.data(), bytes, layout.format, layout.flags)) {
        return failure(code);
    }
    if (util::Error error = finish()) return error;
    return image;
}

util::Result<Image> PNGDecoder::decodeRows(const Layout& layout, Size size, Size target) {
    std::size_t bytes = 0;
    if (const int code = spng_decoded_image_size(context_.get(), layout.format, &bytes)) return failure(code);
    const int flags = layout.flags | SPNG_DECODE_PROGRESSIVE;
    if (const int code = spng_decode_image(context_.get(), nullptr, 0, layout.format, flags)) {
        return failure(code);
    }
    std::vector<std::uint8_t> row(bytes / size.height);
    Resampler resampler(size, layout.channels, target);
    int code = 0;
    do {
        code = spng_decode_row(context_.get(), row.data(), row.size());
        if (code != 0 && code != SPNG_EOI) return failure(code);
        resampler.PushRow(row.data(), layout.bitDepth);
    } while (code == 0);
    if (!resampler.Complete()) return util::Error("png: image data ends early");
    if (util::Error error = finish()) return error;
    return resampler.Finish();
}

util::Result<Image> PNGDecoder::decodeInterlaced(const Layout& layout, Size size, Size target) {
    std::size_t bytes = 0;
    if (const int code = spng_decoded_image_size(context_.get(), layout.format, &bytes)) return failure(code);
    if (bytes > limits::kMaxDecodeBytes) {
        return util::Error(
            fmt::format("png: interlaced image needs more than {} MiB to decode", limits::kMaxDecodeBytes >> 20));
    }
    // Left uninitialised: a file that declares a large image but holds little
    // data fails before most of these pages are ever touched.
    const auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    if (const int code = spng_decode_image(context_.get(), pixels.get(), bytes, layout.format, layout.flags)) {
        return failure(code);
    }
    if (util::Error error = finish()) return error;
    Resampler resampler(size, layout.channels, target);
    const std::size_t rowBytes = bytes / size.height;
    for (std::uint32_t y = 0; y < size.height; ++y) resampler.PushRow(pixels.get() + rowBytes * y, layout.bitDepth);
    return resampler.Finish();
}

}  // namespace

util::Result<Image> PNGThumbnail(FileSource& source, const std::string& path, std::uint32_t box) {
    if (std::optional<Image> streamed = StreamPNGThumbnail(source, box)) return std::move(*streamed);
    // Any other file, or one the fast path found fault with: libspng reads it
    // from the start and has the last word.
    source.Rewind();
    return PNGDecoder(source, path, box).Run();
}

}  // namespace img
