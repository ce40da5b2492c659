#pragma once
// A palette image in memory: what the quantiser and the exact-palette builder
// give and what the encoder writes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pngquant_mod {

struct PaletteColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;

    bool operator==(const PaletteColor&) const = default;
};

struct IndexedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Every entry is used. Translucent entries may stand anywhere; placing
    // them first keeps the transparency list short.
    std::vector<PaletteColor> palette;
    // One palette index a pixel, rows top to bottom.
    std::vector<std::uint8_t> indices;

    // How many leading entries the transparency list must cover: up to and
    // including the last entry that is not fully opaque.
    std::size_t TransparencyLength() const;
};

}  // namespace pngquant_mod
