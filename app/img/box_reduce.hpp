#pragma once
// Reduces a picture to a small grid of grey by plain averaging, as its pixels
// arrive in any order (a PNG's interlaced passes included), so that a decoder
// never holds more than a row. Owns its sums; not shared between threads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/img/raster.hpp"
#include "app/img/thumbnail_size.hpp"

namespace img {

// Grey is Rec. 601 luma; a transparent or translucent pixel counts as it
// shows over mid grey, so that what a transparent pixel stores counts for
// nothing.
class BoxReducer {
public:
    // Every target cell averages the source pixels that fall in it; target
    // is no larger than source on either side.
    BoxReducer(Size source, Size target);

    // count 8-bit RGBA pixels of row y, at x = firstX, firstX + stepX, ...
    // Each source pixel is to be added once.
    void AddRGBA(std::uint32_t y, const std::uint8_t* pixels, std::size_t count, std::uint32_t firstX = 0,
                 std::uint32_t stepX = 1);
    // The whole of row y in 8-bit grey.
    void AddGrey(std::uint32_t y, const std::uint8_t* pixels);
    // The averages as an 8-bit grey image of the target's size.
    Image Finish() const;

private:
    Size target_;
    std::vector<std::uint32_t> cellOfColumn_;
    // The first column of each cell, and one past the last cell's end.
    std::vector<std::uint32_t> cellStart_;
    std::vector<std::uint32_t> cellOfRow_;
    std::vector<std::uint32_t> rowsPerCell_;
    // Per cell: the sum of luma (in 1/256 steps) times alpha, and of alpha.
    // Shown over grey, a cell's mean is a fixed function of the two, so
    // nothing is divided per pixel.
    std::vector<std::uint64_t> weighted_;
    std::vector<std::uint64_t> cover_;
};

}  // namespace img
