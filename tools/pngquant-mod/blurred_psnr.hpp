#pragma once
// How far a palette image strays from its original where dithering's grain no
// longer shows: both composited over mid grey, blurred by a Gaussian of sigma
// 1.5 pixels, then the PSNR over R, G and B. Banding lowers it; grain barely.
// Computation on memory only.
#include <array>
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/banding_risk.hpp"
#include "tools/pngquant-mod/indexed_image.hpp"
#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_mod {

// What identical images score.
inline constexpr double kIdenticalBlurredPsnr = 99;

struct BlurredScore {
    double psnr = kIdenticalBlurredPsnr;
    // The share of the blurred squared error inside the smooth areas given
    // (0 when there is no error or none were given).
    double smoothErrorShare = 0;
};

class BlurredPsnr {
public:
    // Keeps the original's planes as shown for every Of.
    explicit BlurredPsnr(const RGBAImage& original);

    // candidate has the original's size.
    double Of(const IndexedImage& candidate) const { return Score(candidate, nullptr).psnr; }
    // smooth, when given, is the original's.
    BlurredScore Score(const IndexedImage& candidate, const SmoothAreas* smooth) const;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::array<std::vector<float>, 3> shown_;
};

}  // namespace pngquant_mod
