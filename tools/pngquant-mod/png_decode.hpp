#pragma once
// Decodes any PNG (grey, palette, 16-bit, interlaced, with tRNS) into eight-bit
// RGBA pixels within the limits of limits.hpp.
#include <cstdint>
#include <span>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"

namespace pngquant_mod {

struct RGBAImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Rows top to bottom, four bytes a pixel, no padding.
    std::vector<std::uint8_t> pixels;
    // The file's gAMA value, or 0 when it has none usable (libimagequant's default then applies).
    double gamma = 0;
    // A palette input's PLTE entries with their tRNS alphas, in file order;
    // empty for other colour types.
    std::vector<PaletteColor> palette;
};

// name is only used in messages.
Result<RGBAImage> DecodePNG(std::span<const std::uint8_t> file, std::string_view name);

}  // namespace pngquant_mod
