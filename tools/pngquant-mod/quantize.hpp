#pragma once
// Reduces an RGBA image to a palette of at most 256 colours with libimagequant,
// dithered, giving up when the quality floor cannot be met.
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/options.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_mod {

struct PaletteColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

struct IndexedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Every entry is used; the entries that are not opaque come first, so the
    // transparency list is as short as it can be.
    std::vector<PaletteColor> palette;
    // One palette index a pixel, rows top to bottom.
    std::vector<std::uint8_t> indices;

    // How many leading palette entries are not fully opaque.
    std::size_t TranslucentCount() const;
};

Result<IndexedImage> Quantize(const RGBAImage& image, Quality quality);

}  // namespace pngquant_mod
