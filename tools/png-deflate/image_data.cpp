#include "tools/png-deflate/image_data.hpp"

#include <libdeflate.h>

#include <array>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "tools/png-deflate/limits.hpp"

namespace png_deflate {

namespace {

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

unsigned channelsOf(std::uint8_t colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;  // grey, palette
    }
}

// One pass of the image, or the whole of it when not interlaced.
struct Pass {
    std::uint64_t rows = 0;
    std::uint64_t rowBytes = 0;  // without the filter byte
};

// Adam7: where each pass starts and how far it steps, across and down.
constexpr std::array<std::array<std::uint32_t, 4>, 7> kAdam7 = {{
    {0, 0, 8, 8},
    {4, 0, 8, 8},
    {0, 4, 4, 8},
    {2, 0, 4, 4},
    {0, 2, 2, 4},
    {1, 0, 2, 2},
    {0, 1, 1, 2},
}};

std::vector<Pass> passesOf(const ImageHeader& header) {
    const std::uint64_t bitsPerPixel = std::uint64_t{channelsOf(header.colourType)} * header.bitDepth;
    const auto rowBytes = [bitsPerPixel](std::uint64_t pixels) { return (pixels * bitsPerPixel + 7) / 8; };
    if (!header.interlaced) return {Pass{header.height, rowBytes(header.width)}};
    std::vector<Pass> passes;
    for (const auto& [x0, y0, dx, dy] : kAdam7) {
        const std::uint64_t columns = header.width > x0 ? (header.width - x0 + dx - 1) / dx : 0;
        const std::uint64_t rows = header.height > y0 ? (header.height - y0 + dy - 1) / dy : 0;
        // An empty pass has no rows at all, not even filter bytes.
        if (columns > 0 && rows > 0) passes.push_back(Pass{rows, rowBytes(columns)});
    }
    return passes;
}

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
    for (const Pass& pass : passesOf(header)) {
        // Both factors stay below 2^38 and 2^31, but their product may not fit.
        if (pass.rowBytes + 1 > kMaxFilteredBytes / pass.rows) {
            return util::Error(fmt::format("image too large ({}x{})", header.width, header.height));
        }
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
    if (*expected / kMaxInflateRatio > stream.size()) {
        return util::Error(fmt::format("corrupt: {} bytes of image data cannot hold a {}x{} image", stream.size(),
                                       header.width, header.height));
    }
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    InflatedImage image;
    image.rows.resize(*expected);
    std::size_t produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(decompressor.get(), stream.data(), stream.size(), image.rows.data(),
                                      image.rows.size(), &image.streamBytes, &produced);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return util::Error("corrupt: more image data than the image holds");
    if (result != LIBDEFLATE_SUCCESS) return util::Error("corrupt: invalid compressed image data");
    if (produced != *expected) {
        return util::Error(
            fmt::format("corrupt: {} bytes of image data where the image needs {}", produced, *expected));
    }
    // Every row starts with its filter type, 0 to 4.
    std::size_t at = 0;
    for (const Pass& pass : passesOf(header)) {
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

}  // namespace png_deflate
