#pragma once
// Encodes an indexed image as a PNG file in memory: IHDR, PLTE, tRNS when some
// entry is translucent, IDAT, IEND, at the smallest bit depth that holds the
// palette and zlib's best compression.
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"

namespace pngquant_mod {

// kNone writes every row unfiltered; kAdaptive lets libspng pick a filter
// for each row, which pays only when neighbouring indices hold similar colours.
enum class Filtering { kNone, kAdaptive };

Result<std::vector<std::uint8_t>> EncodeIndexedPNG(const IndexedImage& image, Filtering filtering = Filtering::kNone);

// 1, 2, 4 or 8: the fewest bits that can number paletteSize entries.
int BitDepthFor(std::size_t paletteSize);

}  // namespace pngquant_mod
