#include "tools/pngquant-mod/indexed_image.hpp"

namespace pngquant_mod {

std::size_t IndexedImage::TransparencyLength() const {
    std::size_t length = palette.size();
    while (length > 0 && palette[length - 1].alpha == 255) --length;
    return length;
}

}  // namespace pngquant_mod
