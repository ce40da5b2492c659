/*
 * Shrinks a picture to grey by adding every source pixel handed in to the sums of the one target
 * cell it falls in, dividing only at the end. The constructor maps columns and rows to cells, and
 * the two Add methods use these maps to update weighted_ and cover_. Finish takes each cell's
 * pixel count from the maps, not from what was added, so a pixel that never arrived shows as mid
 * grey.
 */
#include "app/img/box_reduce.hpp"

#include <algorithm>

namespace img {
namespace {

// Rec. 601 weights in 1/256 steps (0.299, 0.587, 0.114), summing to 256.
constexpr std::uint32_t kRed = 77;
constexpr std::uint32_t kGreen = 150;
constexpr std::uint32_t kBlue = 29;
constexpr std::uint32_t kOpaque = 255;
// Mid grey in the 1/256 steps of lumaOf, so that it adds directly to the weighted sums.
constexpr std::uint64_t kBackground = 128 * 256;

// Cell index of every source index along one axis.
std::vector<std::uint32_t> cellsOf(std::uint32_t source, std::uint32_t target) {
    std::vector<std::uint32_t> cellOf(source);
    for (std::uint32_t i = 0; i < source; ++i) {
        // The product is taken in 64 bits before dividing. Ten columns into four cells give 0 0 0
        // 1 1 2 2 2 3 3, so cells may differ by one column.
        cellOf[i] = static_cast<std::uint32_t>(std::uint64_t{i} * target / source);
    }
    return cellOf;
}

// At most 256 * 255 = 65280, so the product with an alpha still fits 32 bits.
std::uint32_t lumaOf(const std::uint8_t* pixel) { return kRed * pixel[0] + kGreen * pixel[1] + kBlue * pixel[2]; }

}  // namespace

BoxReducer::BoxReducer(Size source, Size target)
    : target_(target),
      cellOfColumn_(cellsOf(source.width, target.width)),
      cellStart_(std::size_t{target.width} + 1, source.width),
      cellOfRow_(cellsOf(source.height, target.height)),
      rowsPerCell_(target.height, 0),
      weighted_(std::size_t{target.width} * target.height, 0),
      cover_(weighted_.size(), 0) {
    // Walking down leaves each cell's lowest column as the last one written. Ten columns into four
    // cells give starts 0, 3, 5, 8, and the untouched last entry stays 10.
    for (std::uint32_t x = source.width; x-- > 0;) cellStart_[cellOfColumn_[x]] = x;
    for (const std::uint32_t cell : cellOfRow_) ++rowsPerCell_[cell];
}

void BoxReducer::AddRGBA(std::uint32_t y, const std::uint8_t* pixels, std::size_t count, std::uint32_t firstX,
                         std::uint32_t stepX) {
    if (y >= cellOfRow_.size()) return;
    const std::size_t rowStart = std::size_t{cellOfRow_[y]} * target_.width;
    std::uint64_t* weighted = weighted_.data() + rowStart;
    std::uint64_t* cover = cover_.data() + rowStart;
    const std::size_t width = cellOfColumn_.size();
    if (firstX == 0 && stepX == 1 && count == width) {
        // A whole row: each cell's columns in one run, which the compiler vectorises.
        for (std::uint32_t cell = 0; cell < target_.width; ++cell) {
            std::uint64_t sum = 0;
            std::uint32_t alphas = 0;
            for (std::uint32_t x = cellStart_[cell]; x < cellStart_[cell + 1]; ++x) {
                const std::uint8_t* pixel = pixels + std::size_t{x} * 4;
                sum += lumaOf(pixel) * pixel[3];
                alphas += pixel[3];
            }
            weighted[cell] += sum;
            cover[cell] += alphas;
        }
        return;
    }
    // The pixels are packed while their columns are spread: with firstX 4, stepX 8 and width 20
    // they land in columns 4 and 12, and the rest are ignored.
    std::size_t x = firstX;
    for (std::size_t i = 0; i < count && x < width; ++i, x += stepX) {
        const std::uint8_t* pixel = pixels + i * 4;
        weighted[cellOfColumn_[x]] += lumaOf(pixel) * pixel[3];
        cover[cellOfColumn_[x]] += pixel[3];
    }
}

void BoxReducer::AddGrey(std::uint32_t y, const std::uint8_t* pixels) {
    if (y >= cellOfRow_.size()) return;
    const std::size_t rowStart = std::size_t{cellOfRow_[y]} * target_.width;
    for (std::uint32_t cell = 0; cell < target_.width; ++cell) {
        std::uint32_t sum = 0;
        for (std::uint32_t x = cellStart_[cell]; x < cellStart_[cell + 1]; ++x) sum += pixels[x];
        // Grey counts as an opaque pixel with equal channels: the weights sum to 256 and alpha is
        // 255, which matches the scale of AddRGBA.
        weighted_[rowStart + cell] += std::uint64_t{sum} * 256 * kOpaque;
        cover_[rowStart + cell] += std::uint64_t{cellStart_[cell + 1] - cellStart_[cell]} * kOpaque;
    }
}

Image BoxReducer::Finish() const {
    Image out;
    out.width = target_.width;
    out.height = target_.height;
    out.channels = 1;
    out.bitDepth = 8;
    out.pixels.resize(weighted_.size());
    for (std::uint32_t row = 0; row < target_.height; ++row) {
        for (std::uint32_t column = 0; column < target_.width; ++column) {
            const std::size_t at = std::size_t{row} * target_.width + column;
            const std::uint64_t pixels = std::uint64_t{cellStart_[column + 1] - cellStart_[column]} * rowsPerCell_[row];
            if (pixels == 0) continue;
            // Each pixel shows luma * a/255 + grey * (255 - a)/255; summed
            // over the cell, in 1/256 steps, then averaged and rounded.
            const std::uint64_t full = pixels * kOpaque;
            // The cap keeps the unsigned subtraction from wrapping if pixels were added twice.
            const std::uint64_t uncovered = full - std::min(cover_[at], full);
            const std::uint64_t shown = weighted_[at] + kBackground * uncovered;
            const std::uint64_t scale = full * 256;
            // Half the scale is added to round to nearest. One opaque white and one transparent
            // pixel give (16646400 + 8355840) / 130560 = 191.5, stored as 192.
            out.pixels[at] = static_cast<std::uint8_t>(std::min<std::uint64_t>((shown + scale / 2) / scale, 255));
        }
    }
    return out;
}

}  // namespace img
