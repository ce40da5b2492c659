#pragma once
// A fast path for the PNGs that most large pictures are: 8-bit grey, grey +
// alpha, RGB or RGBA, not interlaced, without tRNS. Inflates them (in one
// piece up to a size, a row at a time past it), then unfilters and reduces
// them a row at a time; every other file, and any file it finds anything
// wrong with, it declines, so that libspng decides. No state; blocks on the
// file.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/img/raster.hpp"
#include "app/img/thumbnail_source.hpp"

namespace img {

// Largest inflated image data (filter bytes and rows) that is inflated in one
// piece, which is quicker; larger pictures are inflated a row at a time, so
// that memory stays small.
inline constexpr std::size_t kWholeInflateBytes = std::size_t{64} * 1024 * 1024;

// The thumbnail, fitting a box x box square, of the PNG that source is
// positioned at the start of; nullopt when the file is not one this path
// takes whole and correct (source is then left anywhere). Both ways of
// inflating give the same pixels; wholeInflateBytes only chooses between them.
std::optional<Image> StreamPNGThumbnail(FileSource& source, std::uint32_t box,
                                        std::size_t wholeInflateBytes = kWholeInflateBytes);

// PNG's row filters undone in place: row holds the filtered bytes of one row
// (without its filter byte), above the row before it unfiltered (zeros for
// the first); bytesPerPixel is 1 to 4. False for a filter type past 4.
bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
              std::uint32_t bytesPerPixel);

}  // namespace img
