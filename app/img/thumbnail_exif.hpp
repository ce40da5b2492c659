#pragma once
// Reading the orientation out of a JPEG's EXIF segment. The segment is outside
// input: every offset in it is checked against its length. No state.
#include <cstdint>
#include <span>

#include "app/img/thumbnail_orient.hpp"

namespace img {

// The Orientation tag of IFD0 in an APP1 segment's body ("Exif\0\0" and a
// TIFF structure in either byte order). kNormal when the segment is not EXIF,
// is damaged, or holds no valid value.
Orientation ExifOrientation(std::span<const std::uint8_t> app1);

}  // namespace img
