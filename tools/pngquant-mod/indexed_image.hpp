#pragma once
// A palette image in memory: what the quantiser and the exact-palette builder
// give and what the encoder writes, and its rows packed as PNG holds them.
#include <cstddef>
#include <cstdint>
#include <span>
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
    // Entries may stand in any order, repeat or go unused: the encoder
    // tidies them (palette_order.hpp).
    std::vector<PaletteColor> palette;
    // One palette index a pixel, rows top to bottom.
    std::vector<std::uint8_t> indices;

    // How many leading entries the transparency list must cover: up to and
    // including the last entry that is not fully opaque.
    std::size_t TransparencyLength() const;
};

// The bytes of one row of width pixels at bitDepth (1, 2, 4 or 8) bits each.
std::size_t PackedRowBytes(std::uint32_t width, int bitDepth);

// PNG's row filter types, as the format numbers them.
enum class RowFilter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// A packed row filtered against the one above it (zeros for the first row),
// one byte a pixel's predecessor as a palette image has it: out is as long as
// row and holds no filter type byte.
void FilterRow(RowFilter filter, std::span<const std::uint8_t> row, std::span<const std::uint8_t> above,
               std::span<std::uint8_t> out);

// One row of indices packed to bitDepth bits a pixel, leftmost pixel in the
// high bits, into out (PackedRowBytes long); bits past the last pixel are 0.
void PackRow(std::span<const std::uint8_t> indices, int bitDepth, std::span<std::uint8_t> out);

}  // namespace pngquant_mod
