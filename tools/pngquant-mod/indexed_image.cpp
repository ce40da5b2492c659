/*
 * Works out the row layout of a palette PNG: how many bytes a row takes, how indices share a byte,
 * and what each filter leaves of a packed row. PackRow needs an output of PackedRowBytes bytes,
 * and its packed rows are what FilterRow takes.
 */
#include "tools/pngquant-mod/indexed_image.hpp"

#include <algorithm>
#include <cstdlib>

namespace pngquant_mod {

std::size_t IndexedImage::TransparencyLength() const {
    // Opaque entries are dropped from the end only: alphas 0, 255, 128, 255 give 3.
    std::size_t length = palette.size();
    while (length > 0 && palette[length - 1].alpha == 255) --length;
    return length;
}

std::size_t PackedRowBytes(std::uint32_t width, int bitDepth) {
    const std::size_t perByte = static_cast<std::size_t>(8 / bitDepth);
    // Rounds up, so a partly filled last byte counts: 5 pixels at 2 bits take 2 bytes.
    return (std::size_t{width} + perByte - 1) / perByte;
}

void PackRow(std::span<const std::uint8_t> indices, int bitDepth, std::span<std::uint8_t> out) {
    if (bitDepth == 8) {
        std::copy(indices.begin(), indices.end(), out.begin());
        return;
    }
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    const std::size_t perByte = static_cast<std::size_t>(8 / bitDepth);
    for (std::size_t x = 0; x < indices.size(); ++x) {
        // At 2 bits, pixels 0 to 3 shift by 6, 4, 2 and 0. An index must fit bitDepth, or its high
        // bits would run into the pixel on its left.
        const int shift = 8 - bitDepth * static_cast<int>(x % perByte + 1);
        out[x / perByte] = static_cast<std::uint8_t>(out[x / perByte] | (indices[x] << shift));
    }
}

namespace {

std::uint8_t paeth(std::uint8_t left, std::uint8_t up, std::uint8_t upLeft) {
    const int estimate = left + up - upLeft;
    const int toLeft = std::abs(estimate - left);
    const int toUp = std::abs(estimate - up);
    const int toUpLeft = std::abs(estimate - upLeft);
    // Ties go to left, then up, then upLeft, the order a PNG decoder uses to undo the filter.
    if (toLeft <= toUp && toLeft <= toUpLeft) return left;
    return toUp <= toUpLeft ? up : upLeft;
}

}  // namespace

void FilterRow(RowFilter filter, std::span<const std::uint8_t> row, std::span<const std::uint8_t> above,
               std::span<std::uint8_t> out) {
    for (std::size_t x = 0; x < row.size(); ++x) {
        const std::uint8_t left = x > 0 ? row[x - 1] : 0;
        const std::uint8_t upLeft = x > 0 ? above[x - 1] : 0;
        std::uint8_t predicted = 0;
        switch (filter) {
            case RowFilter::kNone: predicted = 0; break;
            case RowFilter::kSub: predicted = left; break;
            case RowFilter::kUp: predicted = above[x]; break;
            case RowFilter::kAverage: predicted = static_cast<std::uint8_t>((left + above[x]) / 2); break;
            case RowFilter::kPaeth: predicted = paeth(left, above[x], upLeft); break;
        }
        // Wraps modulo 256, which a decoder's addition reverses: 3 less a predicted 5 is stored as
        // 254.
        out[x] = static_cast<std::uint8_t>(row[x] - predicted);
    }
}

}  // namespace pngquant_mod
