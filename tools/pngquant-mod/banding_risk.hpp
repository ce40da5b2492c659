#pragma once
// Where a picture is a smooth gradient, in which a palette can band: its 4x4
// blocks with little spread inside and means a few levels at most from their
// neighbours'. A small fraction of a quantisation's cost. Computation on memory only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_mod {

class SmoothAreas {
public:
    static constexpr std::size_t kBlock = 4;

    explicit SmoothAreas(const RGBAImage& image);

    // Under two blocks either way there are no neighbours to judge by: such
    // a picture is taken as all smooth.
    bool Judged() const { return across_ >= 2 && down_ >= 2; }
    // One weight a pixel of row y, 1 inside a smooth block and 0 elsewhere
    // (also in the last block row and column, and the pixels past whole blocks).
    void RowWeights(std::size_t y, std::vector<float>& weights) const;

private:
    std::size_t width_ = 0;
    std::size_t across_ = 0;
    std::size_t down_ = 0;
    std::vector<std::uint8_t> smooth_;
};

// How much of its blurred PSNR a mapping could lose against any other mapping
// that had no error at all in the smooth areas and the same elsewhere, given
// the share of its blurred squared error that lies in them.
double BandingBoundDb(double smoothErrorShare);

// The part of the allowed loss that banding may take without the previous
// settings' output being made to measure against: the other half is left to
// how palettes and dithering differ elsewhere, which on our corpus moved no
// picture by more than 0.11 dB (bench/README.md).
inline constexpr double kBandingAllowanceDb = 0.25;

}  // namespace pngquant_mod
