#pragma once
// Encodes an indexed image as a PNG file in memory: IHDR, PLTE, tRNS when some
// entry is translucent, IDAT, IEND, the palette tidied (palette_order.hpp), at
// the smallest bit depth that holds it, deflated with libdeflate. The file
// decodes to the image's RGBA pixels whatever the order written.
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"

namespace pngquant_mod {

// kChosen writes the entries in the order and the rows with the one filter
// that a quick ranking puts smallest (never larger than the tidied order
// unfiltered, unless the ranking put its choice well ahead). kNone keeps the
// tidied order and writes every row unfiltered; kAdaptive keeps it and lets
// libspng pick a filter for each row, which pays only when neighbouring
// indices hold similar colours.
enum class Filtering { kChosen, kNone, kAdaptive };

Result<std::vector<std::uint8_t>> EncodeIndexedPNG(const IndexedImage& image, Filtering filtering = Filtering::kChosen);

// 1, 2, 4 or 8: the fewest bits that can number paletteSize entries.
int BitDepthFor(std::size_t paletteSize);

}  // namespace pngquant_mod
