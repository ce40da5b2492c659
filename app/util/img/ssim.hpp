#pragma once
// Structural similarity (Wang, Bovik, Sheikh and Simoncelli, 2004) of two grey
// pictures: how alike a viewer finds them, from 1 (the same) down towards 0
// (unrelated) or below (inverted). Pure arithmetic on values, no state.
#include "app/util/img/raster.hpp"

namespace img {

// The mean SSIM over every pixel of two 8-bit grey images of one size, with
// an 11-tap Gaussian window (sigma 1.5) whose samples past an edge repeat the
// edge, and the usual constants C1 = (0.01 * 255)^2, C2 = (0.03 * 255)^2.
// Images that differ in size or are not 8-bit grey give 0.
double MeanSSIM(const Image& first, const Image& second);

}  // namespace img
