#pragma once
// The rule that maps an image's size to its thumbnail's size: pure arithmetic,
// no state.
#include <cstdint>

namespace img {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// The size of the thumbnail of a width x height image. Integer arithmetic
// that drops remainders, so an image that fits keeps its own size and a
// reduced one has at least one side exactly box long.
Size ThumbnailSize(Size image, std::uint32_t box);

// True when an image of this size is passed on without resampling.
inline bool FitsBox(Size image, std::uint32_t box) { return image.width <= box && image.height <= box; }

}  // namespace img
