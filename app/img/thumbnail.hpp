#pragma once
// Thumbnails of PNG and JPEG files, and their encoding as PNG. Owns nothing
// beyond a call and keeps no state, so both may run on many threads at once;
// MakeThumbnail blocks on reading the file, PNGImageToBytes works in memory.
#include <cstdint>
#include <string>
#include <vector>

#include "app/img/raster.hpp"
#include "app/util/result.hpp"

namespace img {

// Side of the square box that a thumbnail fits in unless a smaller one is
// asked for, and the smallest box that may be asked for.
inline constexpr std::uint32_t kThumbnailBox = 400;
inline constexpr std::uint32_t kSmallestThumbnailBox = 16;

// Decodes the PNG or JPEG file at path (chosen by its content, not its name)
// and reduces it to fit a box x box square (box brought within
// kSmallestThumbnailBox to kThumbnailBox) with the Mitchell-Netravali filter. An image that fits
// already comes back as decoded (8 or 16 bit); a reduced one is 8 bit. A
// JPEG's EXIF orientation is applied. Errors: the open error as it stands,
// "image: unknown format", or the decoder's own text.
util::Result<Image> MakeThumbnail(const std::string& path, std::uint32_t box = kThumbnailBox);

// A complete PNG file holding image, or the encoder's error.
util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image);

}  // namespace img
