/*
 * Works out, from the header's size, depth and colour type, how many rows and bytes each pass has
 * and how far filters look back. Both public functions rest on bitsPerPixel, so they agree on the
 * pixel size.
 */
#include "tools/png-deflate/layout.hpp"

#include <array>

namespace png_deflate {

namespace {

unsigned channelsOf(std::uint8_t colourType) {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;  // grey, palette
    }
}

std::uint64_t bitsPerPixel(const ImageHeader& header) {
    return std::uint64_t{channelsOf(header.colourType)} * header.bitDepth;
}

// Adam7: where each pass starts and how far it steps, across and down.
constexpr std::array<std::array<std::uint32_t, 4>, 7> kAdam7 = {{
    {0, 0, 8, 8},
    {4, 0, 8, 8},
    {0, 4, 4, 8},
    {2, 0, 4, 4},
    {0, 2, 2, 4},
    {1, 0, 2, 2},
    {0, 1, 1, 2},
}};

}  // namespace

std::vector<Pass> PassesOf(const ImageHeader& header) {
    const std::uint64_t bits = bitsPerPixel(header);
    // Rows are padded to whole bytes: 10 pixels of 1 bit take 17 / 8 = 2.
    const auto rowBytes = [bits](std::uint64_t pixels) { return (pixels * bits + 7) / 8; };
    if (!header.interlaced) return {Pass{header.height, rowBytes(header.width)}};
    std::vector<Pass> passes;
    for (const auto& [x0, y0, dx, dy] : kAdam7) {
        // Rounded up, and guarded because the unsigned subtraction would wrap: at width 5 the
        // second pass has (5 - 4 + 7) / 8 = 1 column, at width 4 none.
        const std::uint64_t columns = header.width > x0 ? (header.width - x0 + dx - 1) / dx : 0;
        const std::uint64_t rows = header.height > y0 ? (header.height - y0 + dy - 1) / dy : 0;
        if (columns > 0 && rows > 0) passes.push_back(Pass{rows, rowBytes(columns)});
    }
    return passes;
}

unsigned FilterDistance(const ImageHeader& header) {
    const std::uint64_t bits = bitsPerPixel(header);
    return bits < 8 ? 1 : static_cast<unsigned>(bits / 8);
}

}  // namespace png_deflate
