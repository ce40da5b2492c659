#pragma once
// The PNG half of MakeThumbnail: the streaming path of png_stream.hpp where it
// takes the file, otherwise libspng, streaming rows into the resampler when
// the image must shrink. No state; blocks on the file.
#include <cstdint>
#include <string>

#include "app/img/thumbnail.hpp"
#include "app/img/thumbnail_source.hpp"

namespace img {

// The thumbnail, fitting a box x box square, of the PNG that source is
// positioned at; path only names the file in read errors.
util::Result<Image> PNGThumbnail(FileSource& source, const std::string& path, std::uint32_t box);

}  // namespace img
