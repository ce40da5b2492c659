#pragma once
// Reduces rasters with the Mitchell-Netravali filter (B = C = 1/3), after
// averaging whole blocks of pixels where the reduction is large. Rows are
// pushed one at a time, so a decoder can stream a large image through it while
// memory stays at one source row plus the output. Keeps no shared state.
#include <cstdint>
#include <vector>

#include "app/img/raster.hpp"
#include "app/img/thumbnail_size.hpp"

namespace img {

// How one output sample draws on a run of source samples along one axis.
struct FilterTaps {
    std::vector<std::uint32_t> first;  // first source index, per output index
    std::vector<std::uint32_t> count;  // number of source samples, per output index
    std::vector<float> weights;        // stride weights per output index, summing to 1
    std::uint32_t stride = 0;
};

// The separable filter for one axis: its support grows with the reduction
// factor, so every source sample is weighted in (area-correct reduction).
// With block > 1 the taps apply to the averages of runs of block source
// samples (the last run may be shorter), each weighted at its own centre.
FilterTaps MitchellTaps(std::uint32_t source, std::uint32_t target, std::uint32_t block = 1);

// Whether a reduction may first average whole blocks of pixels: much cheaper
// per source pixel than the filter, and with at least two blocks left per
// output pixel on each axis the filter still decides the result.
enum class BoxSteps { kAllowed, kNone };

class Resampler {
public:
    // channels as in Image; the output is target in size and 8 bit.
    Resampler(Size source, std::uint8_t channels, Size target, BoxSteps steps = BoxSteps::kAllowed);

    // The next source row: source.width * channels samples of bitDepth (8 or
    // 16, host order) bits. Rows past the last are ignored.
    void PushRow(const std::uint8_t* row, std::uint8_t bitDepth);
    bool Complete() const { return nextRow_ == source_.height; }
    // The reduced image, once every row has been pushed.
    Image Finish() const;

private:
    // Adds the row to the block sums; passes a row of block averages on once
    // the block's last row is in.
    template <typename Samples>
    void addToBlocks(Samples row);
    template <typename Samples, std::uint32_t Channels>
    void addToBlocks(Samples row);
    // The same for an 8-bit row, summed down the columns first.
    template <std::uint32_t Channels>
    void addToColumns(const std::uint8_t* row);
    void addToColumns(const std::uint8_t* row);
    // One row of filter-ready floats through the horizontal pass, and every
    // output row that it completes through the vertical one.
    void filterAndGather(const float* row);
    // Output row y from its premultiplied sums.
    void writeRow(std::uint32_t y, const float* sum);

    Size source_;
    Size target_;
    std::uint8_t channels_;
    // Floats per pixel while filtering: RGB is padded to four so that every
    // pixel is one vector.
    std::uint32_t lanes_;
    // Source pixels per block on each axis (1: no box step), and the number
    // of blocks across.
    std::uint32_t blockWidth_;
    std::uint32_t blockHeight_;
    std::uint32_t blocksAcross_;
    // Per block and lane, the sums of the rows of the current block row.
    std::vector<std::uint64_t> blockSums_;
    // For 8-bit rows, per source column and channel, the sums of the rows of
    // the current block row (colour times alpha).
    std::vector<std::uint32_t> columnSums_;
    std::uint32_t rowsInBlock_ = 0;
    // Rows of blocks (or of source pixels, without box steps) filtered so far.
    std::uint32_t filteredRows_ = 0;
    FilterTaps horizontal_;
    FilterTaps vertical_;
    std::vector<float> sourceRow_;
    // Floats in one horizontally filtered row.
    std::size_t rowFloats_;
    // The last ringRows_ filtered rows, row j at j % ringRows_.
    std::uint32_t ringRows_;
    std::vector<float> ring_;
    std::vector<const float*> tapRows_;
    std::vector<float> summed_;
    // The output, written a row at a time as each row's last tap arrives.
    Image out_;
    std::uint32_t nextRow_ = 0;
    std::uint32_t nextOutputRow_ = 0;
};

// The whole of source reduced to target by the filter alone, every pixel
// through it; source must be Consistent.
Image Resample(const Image& source, Size target);

}  // namespace img
