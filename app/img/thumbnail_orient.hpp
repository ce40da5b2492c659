#pragma once
// Turning a stored raster into the orientation a viewer shows, as EXIF
// describes it. Pure functions, no state.
#include <cstdint>

#include "app/img/raster.hpp"
#include "app/img/thumbnail_size.hpp"

namespace img {

// The EXIF Orientation values: how the stored rows must be turned for display.
enum class Orientation : std::uint8_t {
    kNormal = 1,
    kMirrorHorizontal = 2,
    kRotate180 = 3,
    kMirrorVertical = 4,
    kTranspose = 5,   // mirrored along the top-left to bottom-right diagonal
    kRotate90 = 6,    // clockwise
    kTransverse = 7,  // mirrored along the top-right to bottom-left diagonal
    kRotate270 = 8,   // clockwise, i.e. 90 anticlockwise
};

// True when display swaps width and height.
inline bool SwapsSides(Orientation orientation) { return static_cast<std::uint8_t>(orientation) >= 5; }

inline Size DisplayedSize(Size stored, Orientation orientation) {
    return SwapsSides(orientation) ? Size{stored.height, stored.width} : stored;
}

// The image as displayed; a copy for every orientation but kNormal, which
// returns the image unchanged.
Image Orient(Image stored, Orientation orientation);

}  // namespace img
