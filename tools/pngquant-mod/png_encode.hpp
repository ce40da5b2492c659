#pragma once
// Encodes an indexed image as a PNG file in memory: IHDR, PLTE, tRNS when some
// entry is translucent, IDAT, IEND, at the smallest bit depth that holds the
// palette and zlib's best compression.
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/quantize.hpp"

namespace pngquant_mod {

Result<std::vector<std::uint8_t>> EncodeIndexedPNG(const IndexedImage& image);

// 1, 2, 4 or 8: the fewest bits that can number paletteSize entries.
int BitDepthFor(std::size_t paletteSize);

}  // namespace pngquant_mod
