#include "app/img/thumbnail_size.hpp"

namespace img {

Size ThumbnailSize(Size image, std::uint32_t box) {
    if (FitsBox(image, box)) return image;
    // 64-bit products: a side of up to 2^32-1 times the box does not fit in 32 bits.
    std::uint64_t width = image.width;
    std::uint64_t height = image.height;
    if (image.width > box) {
        height = std::uint64_t{image.height} * box / image.width;
        if (height == 0) height = 1;
        width = box;
    }
    if (height > box) {
        width = width * box / height;
        if (width == 0) width = 1;
        height = box;
    }
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace img
