#pragma once
// The smallest palette PNG we can write that holds exactly the input's
// pixels: a few renumberings and filterings of the exact palette, each
// encoded in memory, the smallest kept. Computation on memory only.
#include <cstdint>
#include <span>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"

namespace pngquant_mod {

// exact: from ExactPalette. inputPalette: a palette input's own entries, whose
// order is tried first (empty for other inputs).
Result<std::vector<std::uint8_t>> EncodeLossless(IndexedImage exact, std::span<const PaletteColor> inputPalette);

}  // namespace pngquant_mod
