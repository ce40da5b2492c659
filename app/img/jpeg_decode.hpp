#pragma once
// The JPEG half of MakeThumbnail: decodes with libjpeg-turbo, using its DCT
// scaling to decode a large image at a fraction of its size, and applies the
// EXIF orientation. No state; blocks on the file.
#include <cstdint>
#include <string>

#include "app/img/thumbnail.hpp"
#include "app/img/thumbnail_orient.hpp"
#include "app/img/thumbnail_size.hpp"
#include "app/img/thumbnail_source.hpp"

struct jpeg_decompress_struct;

namespace img {

// The thumbnail, fitting a box x box square, of the JPEG that source is
// positioned at; path only names the file in read errors.
util::Result<Image> JPEGThumbnail(FileSource& source, const std::string& path, std::uint32_t box);

// The numerator n (of n/8) for decoding a stored x stored image that is to be
// reduced to target: the smallest that leaves both sides at least twice the
// target's, so the Mitchell filter still has two source pixels per output
// pixel; 8 (no scaling) when none does.
unsigned JPEGScale(Size stored, Size target);

// The EXIF orientation of a JPEG whose header has been read with its APP1
// segments kept (JpegSession does); kNormal when it has none.
Orientation JPEGOrientation(const jpeg_decompress_struct& info);

// width pixels of CMYK (4 bytes each) as RGB (3 bytes each); inverted for
// the samples of a file with an Adobe marker, which stores them so.
void CMYKToRGB(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted);

}  // namespace img
