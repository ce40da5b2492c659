#pragma once
// PNG's row filters, undone and redone: the image data unfiltered, and
// filtered again in one of several ways (one filter type for every row, or a
// type chosen row by row by a heuristic). Either way it decodes to the same
// samples. Pure functions; no state between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/png-deflate/png_file.hpp"

namespace png_deflate {

enum class Filtering {
    // One filter type on every row, as the format numbers them.
    kNone,
    kSub,
    kUp,
    kAverage,
    kPaeth,
    // Row by row, the type whose bytes, read as signed, sum to the least in
    // magnitude, as libpng chooses.
    kMinimumSum,
    // Row by row, the type whose bytes have the lowest Shannon entropy.
    kEntropy,
    // Row by row, the type whose bytes hold the fewest distinct pairs of
    // neighbours: fewer pairs, more and longer matches for deflate.
    kBigrams,
};

inline constexpr std::array kFilterings = {Filtering::kNone,    Filtering::kSub,    Filtering::kUp,
                                           Filtering::kAverage, Filtering::kPaeth,  Filtering::kMinimumSum,
                                           Filtering::kEntropy, Filtering::kBigrams};

// The image data (as InflateImageData gives it: every filter type 0 to 4)
// with every row unfiltered, in the same layout with each filter byte 0.
std::vector<std::uint8_t> Unfilter(const ImageHeader& header, std::span<const std::uint8_t> rows);

// Unfiltered image data, as Unfilter gives it, filtered again; each pass of
// an interlaced image is filtered on its own, its first row against zeros.
std::vector<std::uint8_t> Filter(const ImageHeader& header, std::span<const std::uint8_t> raw, Filtering filtering);

// A run of whole rows: byte offsets into the image data, [begin, end).
struct Band {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Only the rows in bands (in order, apart, each of whole rows) filtered as
// Filter would, one band after the other: a sample of the image to rank
// filterings by.
std::vector<std::uint8_t> FilterBands(const ImageHeader& header, std::span<const std::uint8_t> raw, Filtering filtering,
                                      std::span<const Band> bands);

}  // namespace png_deflate
