#pragma once
// Where a PNG's rows lie in its inflated image data: the passes (seven when
// interlaced, one otherwise) and their rows, each a filter byte and its packed
// samples, one pass after the other. Pure functions of the header.
#include <cstdint>
#include <vector>

#include "tools/png-deflate/png_file.hpp"

namespace png_deflate {

// One pass of the image, or the whole of it when not interlaced.
struct Pass {
    std::uint64_t rows = 0;
    std::uint64_t rowBytes = 0;  // without the filter byte
};

// The passes that have pixels, in order: an empty pass has no rows at all, not
// even filter bytes.
std::vector<Pass> PassesOf(const ImageHeader& header);

// The distance a filter looks back within a row: the bytes of one pixel,
// rounded up to one below 8 bits.
unsigned FilterDistance(const ImageHeader& header);

}  // namespace png_deflate
