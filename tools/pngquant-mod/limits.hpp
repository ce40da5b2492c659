#pragma once
// Every limit that pngquant-mod puts on its input, in one place.
#include <cstddef>
#include <cstdint>

namespace pngquant_mod {

// The input is read whole; reading stops with an error past this size.
inline constexpr std::size_t kMaxInputBytes = std::size_t{1} << 30;
// Decoded as 4 bytes a pixel plus 1 index byte, and 1 more for an image of
// at most 256 colours: at most 600 MB of pixels.
inline constexpr std::uint64_t kMaxPixels = 100'000'000;
inline constexpr std::uint32_t kMaxSide = 1'000'000;
// The largest ancillary chunk that the decoder keeps (iCCP, text), and all of them together.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxChunkCacheBytes = std::size_t{256} << 20;

}  // namespace pngquant_mod
