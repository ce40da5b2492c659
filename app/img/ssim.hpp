#pragma once
// Structural similarity (Wang, Bovik, Sheikh and Simoncelli, 2004) of two grey
// pictures, taken over each picture as a whole: how alike their brightness,
// contrast and structure are, from 1 (the same) down to 0 (unrelated) or below
// (inverted). Pure arithmetic on values, no state.
#include "app/img/raster.hpp"

namespace img {

// SSIM with one window that covers the whole of two 8-bit grey images of one
// size, with the usual constants C1 = (0.01 * 255)^2 and C2 = (0.03 * 255)^2.
// Images that differ in size or are not 8-bit grey give 0.
double GlobalSSIM(const Image& first, const Image& second);

}  // namespace img
