#pragma once
// Every limit that advpng and advdef put on their input, in one place.
#include <cstddef>

namespace png_deflate {

// A file is read whole; a larger one is refused before any work.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;
// The image data after inflating (filter bytes and rows), held whole in memory:
// three times over while its filters are chosen (as inflated, unfiltered, and
// refiltered the way that ranked first).
inline constexpr std::size_t kMaxFilteredBytes = std::size_t{1} << 30;
// Deflate cannot expand data by more than 1032 to 1 (a 258-byte match in two
// bits); image data that claims more than this for its compressed size is
// corrupt, and is refused before the buffer for it is allocated.
inline constexpr std::size_t kMaxInflateRatio = 1040;
// Image data up to this size inflated is small enough to try more settings of
// the compressor at once: together they cost a few milliseconds there.
inline constexpr std::size_t kSmallImageBytes = std::size_t{64} << 10;

}  // namespace png_deflate
