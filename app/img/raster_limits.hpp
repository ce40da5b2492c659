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

// Text chunks, ICC profiles and unknown chunks are kept by libspng in memory
// while a thumbnail is made; one chunk may not exceed this, nor all of them
// together the second.
inline constexpr std::size_t kMaxThumbnailChunkBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxThumbnailChunkCacheBytes = 64 * 1024 * 1024;

// A check of a file streams it a row at a time, so it takes larger pictures
// than a thumbnail does (panoramas), but not without end: a row is held
// whole, and the time spent grows with the pixels. JPEG's own largest side.
inline constexpr std::uint32_t kMaxCheckedSide = 65535;
inline constexpr std::uint64_t kMaxCheckedPixels = std::uint64_t{1} << 30;

// Ancillary PNG chunks are only walked past by a check, but a tool's output
// has no business carrying huge ones: one chunk, and all of them together.
inline constexpr std::size_t kMaxCheckedChunkBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxCheckedChunkCacheBytes = 64 * 1024 * 1024;

// True when a width x height image stays within both limits.
inline constexpr bool WithinPixelLimits(std::uint32_t width, std::uint32_t height) {
    return width <= kMaxSide && height <= kMaxSide && std::uint64_t{width} * height <= kMaxPixels;
}

// The same for the limits of a check.
inline constexpr bool WithinCheckedLimits(std::uint32_t width, std::uint32_t height) {
    return width <= kMaxCheckedSide && height <= kMaxCheckedSide && std::uint64_t{width} * height <= kMaxCheckedPixels;
}

}  // namespace img::limits
