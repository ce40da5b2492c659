#pragma once
// The in-memory raster that the decoders give, the resampler takes and the PNG
// encoder writes: a plain record, owned by value, with no locking of its own.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace img {

// Rows run top to bottom with no padding; samples are interleaved per pixel.
// 8-bit samples are single bytes, 16-bit samples are host-order uint16 values
// stored as two bytes each.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; alpha is straight, never premultiplied.
    std::uint8_t channels = 0;
    // 8 or 16.
    std::uint8_t bitDepth = 8;
    std::vector<std::uint8_t> pixels;

    std::size_t RowBytes() const { return std::size_t{width} * channels * (bitDepth / 8u); }
    bool HasAlpha() const { return channels == 2 || channels == 4; }
    // True when the fields describe a raster that pixels holds exactly.
    bool Consistent() const {
        return width > 0 && height > 0 && channels >= 1 && channels <= 4 && (bitDepth == 8 || bitDepth == 16) &&
               pixels.size() == RowBytes() * height;
    }
};

}  // namespace img
