#pragma once
// Takes the embedded thumbnail (IFD1 and the image data it points to) out of
// an Exif APP1 segment. No byte that any offset may point at is moved: the
// block is only cut short after the last byte the other IFDs and their values
// use, so a block whose thumbnail lies anywhere else, or that does not parse
// cleanly, comes back as it was. Pure function over bytes.
#include <span>
#include <string_view>
#include <vector>

namespace cjpeg {

inline constexpr std::string_view kExifSegmentPrefix{"Exif\0\0", 6};

// segment: an APP1 payload that starts with "Exif\0\0". Returns the payload to
// write in its place.
std::vector<unsigned char> DropExifThumbnail(std::span<const unsigned char> segment);

}  // namespace cjpeg
