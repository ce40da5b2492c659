#pragma once
// The input's own colours as a palette, for images that a palette holds
// without loss, and renumberings of it that suit PNG's filters or keep the
// input's order. Computation on memory only.
#include <optional>
#include <span>

#include "tools/pngquant-mod/indexed_image.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_mod {

// The same pixels as an indexed image when they hold at most 256 distinct
// RGBA values (colours of invisible pixels count as they are), entries in the
// order the colours first appear; nothing when there are more.
std::optional<IndexedImage> ExactPalette(const RGBAImage& image);

// The same pixels, the entries in the order they have in order (the input's
// own palette); entries that order lacks go last, as they were.
IndexedImage InGivenOrder(IndexedImage image, std::span<const PaletteColor> order);

// The same pixels, the entries by increasing luma and then alpha, so that
// neighbouring indices hold similar colours, which is what PNG's filters
// predict from.
IndexedImage InLumaOrder(IndexedImage image);

}  // namespace pngquant_mod
