#pragma once
// Renumberings of a palette image that keep every pixel's RGBA: the palette
// tidied (unused entries dropped, repeated ones merged, translucent ones
// first), and the order and row filter that deflate packs smallest of a few
// tried, ranked by quick deflates of a sample of the rows. Computation on
// memory only.
#include <cstdint>

#include "tools/pngquant-mod/indexed_image.hpp"

namespace pngquant_mod {

// The same pixels with every entry used once and distinct, the translucent
// ones first; otherwise the entries keep their order.
IndexedImage Tidied(IndexedImage image);

struct OrderedImage {
    IndexedImage image;
    RowFilter filter = RowFilter::kNone;
    // Whether the choice needs no check against the tidied order unfiltered:
    // it is that order, or the ranking put it well ahead. When not, a quick
    // ranking on a sample does not settle which of the two is smaller.
    bool settled = false;
};

// The same pixels, tidied, in whichever of these orders deflates smallest on
// a sample with the row filter that suits it: the given one, by luma, by
// first use, and two that put colours which sit side by side in the picture
// next to each other in the palette (grown from the strongest pair, and
// joined from the strongest links), and a path from the darkest colour to
// the nearest one left at each step; each with its translucent entries first.
// Where the leader is filtered, its order is tried again with entries traded
// for fewer distinct differences between neighbours.
OrderedImage OrderedForDeflate(IndexedImage image);

}  // namespace pngquant_mod
