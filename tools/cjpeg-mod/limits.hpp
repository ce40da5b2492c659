#pragma once
// The limits cjpeg-mod puts on its one outside input, the JPEG file: every
// bound on what that file may make us read, hold or repeat is named here.
#include <cstddef>
#include <cstdint>

namespace cjpeg {

// The whole file is read into memory before decoding starts.
inline constexpr std::size_t kMaxInputBytes = std::size_t{512} << 20;

// Progressive or trellis-quantised output holds the decoded picture and the
// encoder's coefficients at once, up to 12 bytes per pixel (CMYK), so this
// caps memory near 2.5 GB.
inline constexpr std::uint64_t kMaxPixels = 200'000'000;

// A progressive file may carry any number of scans; real ones have about ten,
// and crafted ones with thousands only burn time.
inline constexpr int kMaxScans = 500;

}  // namespace cjpeg
