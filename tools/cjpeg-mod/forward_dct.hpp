#pragma once
// The 8x8 forward DCT as JPEG defines it, in floating point and without
// rounding, so that quantisation can weigh how far each coefficient lies
// from the values it may take. Pure function.
#include <array>

namespace cjpeg {

// samples: level-shifted (sample - 128), row after row. Returns the
// coefficients in natural order (vertical frequency * 8 + horizontal); the
// transform is orthonormal, so squared errors are the same in both domains.
std::array<float, 64> ForwardDct(const std::array<float, 64>& samples);

}  // namespace cjpeg
