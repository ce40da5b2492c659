#pragma once
// The Orientation tag of an Exif APP1 segment, read, and written as an Exif
// segment that holds nothing else: what a stripped file keeps of its Exif so
// that it still shows upright. Pure functions over bytes.
#include <optional>
#include <span>
#include <vector>

namespace cjpeg {

// segment: an APP1 payload that starts with "Exif\0\0". The value of IFD0's
// Orientation (1..8); nullopt when there is none or the block does not parse.
std::optional<int> ExifOrientation(std::span<const unsigned char> segment);

// An APP1 payload ("Exif\0\0", a big-endian TIFF header, IFD0 with the one
// Orientation entry) for orientation 1..8.
std::vector<unsigned char> OrientationOnlyExif(int orientation);

}  // namespace cjpeg
