/*
 * Converts between the zlib stream of the IDAT chunks and the filtered rows, and measures how long
 * rows get when deflated. Inflating works from the header down: FilteredSize fixes the exact byte
 * count, a ratio check refuses streams too short for it, and the output is accepted only at that
 * length and with known filter types, so it can be walked by PassesOf. All deflating goes through
 * compress. Bad input comes back as util::Error, a failed libdeflate allocation as std::bad_alloc.
 */
#include "tools/png-deflate/image_data.hpp"

#include <libdeflate.h>

#include <memory>
#include <new>

#include <fmt/format.h>

#include "tools/png-deflate/layout.hpp"
#include "tools/png-deflate/limits.hpp"

namespace png_deflate {

namespace {

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// The buffer is allocated for the worst case and then cut to the real size; resize keeps the
// capacity, so the result goes on holding the larger block.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> rows, int level) {
    const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(level));
    if (!compressor) throw std::bad_alloc();
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
    const std::size_t size =
        libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(), out.data(), out.size());
    // The buffer is the bound libdeflate gives, so it always fits.
    out.resize(size);
    return out;
}

}  // namespace

util::Result<std::size_t> FilteredSize(const ImageHeader& header) {
    std::uint64_t total = 0;
    for (const Pass& pass : PassesOf(header)) {
        // Both factors stay below 2^38 and 2^31, but their product may not fit.
        if (pass.rowBytes + 1 > kMaxFilteredBytes / pass.rows) {
            return util::Error(fmt::format("image too large ({}x{})", header.width, header.height));
        }
        // Cannot overflow: the product has just been held to kMaxFilteredBytes (2^30), and total
        // was no more than that before, so the sum stays within 2^31.
        total += pass.rows * (pass.rowBytes + 1);
        if (total > kMaxFilteredBytes) {
            return util::Error(fmt::format("image too large ({}x{})", header.width, header.height));
        }
    }
    return static_cast<std::size_t>(total);
}

util::Result<InflatedImage> InflateImageData(const ImageHeader& header, std::span<const std::uint8_t> stream) {
    const auto expected = FilteredSize(header);
    if (!expected) return expected.Error();
    // The division rounds down, in the stream's favour: 1040000 expected bytes need a stream of
    // 1000, and 999 is refused.
    if (*expected / kMaxInflateRatio > stream.size()) {
        return util::Error(fmt::format("corrupt: {} bytes of image data cannot hold a {}x{} image", stream.size(),
                                       header.width, header.height));
    }
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    InflatedImage image;
    // Exactly the expected size, so a stream that holds more runs out of space and is reported as
    // such.
    image.rows.resize(*expected);
    std::size_t produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(decompressor.get(), stream.data(), stream.size(), image.rows.data(),
                                      image.rows.size(), &image.streamBytes, &produced);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return util::Error("corrupt: more image data than the image holds");
    if (result != LIBDEFLATE_SUCCESS) return util::Error("corrupt: invalid compressed image data");
    // Because the produced length is asked for, libdeflate reports success on short output too, so
    // the length is compared here.
    if (produced != *expected) {
        return util::Error(
            fmt::format("corrupt: {} bytes of image data where the image needs {}", produced, *expected));
    }
    // Every row starts with its filter type, 0 to 4.
    std::size_t at = 0;
    // Checked now because applyRow copies a row of unknown type as if it were type 0. The offsets
    // stay in range because the length was checked first.
    for (const Pass& pass : PassesOf(header)) {
        for (std::uint64_t row = 0; row < pass.rows; ++row) {
            if (image.rows[at] > 4) return util::Error(fmt::format("corrupt: filter type {}", image.rows[at]));
            at += static_cast<std::size_t>(pass.rowBytes + 1);
        }
    }
    return image;
}

std::vector<std::uint8_t> DeflateImageData(std::span<const std::uint8_t> rows, Effort effort) {
    switch (effort) {
        case Effort::kFast: return compress(rows, 6);
        case Effort::kNormal: return compress(rows, 9);
        case Effort::kExtra:
        case Effort::kInsane: break;
    }
    std::vector<std::uint8_t> best = compress(rows, 12);
    // Level 12's parse is not always the smallest: on small images 10 or 11
    // sometimes win by a few bytes, which there is worth the milliseconds.
    if (effort == Effort::kInsane || rows.size() <= kSmallImageBytes) {
        for (const int level : {11, 10}) {
            std::vector<std::uint8_t> other = compress(rows, level);
            if (other.size() < best.size()) best = std::move(other);
        }
    }
    return best;
}

std::size_t DeflatedSize(std::span<const std::uint8_t> rows, int level) { return compress(rows, level).size(); }

}  // namespace png_deflate
