#pragma once
// Every limit that the image tools put on outside input, in one place. The
// decoders check them against the file's header before they allocate pixels.
#include <cstddef>
#include <cstdint>

namespace img::limits {

// Widest or tallest image that is decoded at all.
inline constexpr std::uint32_t kMaxSide = 16384;
// Most pixels in one image (16384 x 16384).
inline constexpr std::uint64_t kMaxPixels = 268'435'456;

// Most memory one decode may hold for a whole image at once: libjpeg's
// coefficient buffers for a progressive JPEG, or the pixels of an interlaced
// PNG. Other images stream through a row at a time and need far less.
inline constexpr std::size_t kMaxDecodeBytes = std::size_t{512} * 1024 * 1024;

// True when a width x height image stays within both limits.
inline constexpr bool WithinPixelLimits(std::uint32_t width, std::uint32_t height) {
    return width <= kMaxSide && height <= kMaxSide &&
           std::uint64_t{width} * height <= kMaxPixels;
}

}  // namespace img::limits
