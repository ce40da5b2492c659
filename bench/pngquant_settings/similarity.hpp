#pragma once
// How close a quantised image stays to its original, as a person sees it:
// both composited over mid grey (so invisible pixels do not count and
// translucent ones count as shown), then per RGB channel the mean SSIM over
// an 11-tap Gaussian window of sigma 1.5 and the PSNR of both images blurred
// by that same Gaussian, which hides dithering's grain and shows banding.
// Computation on memory only.
#include <array>
#include <cstdint>
#include <vector>

#include "tools/pngquant-mod/png_decode.hpp"

namespace pngquant_bench {

struct Scores {
    double ssim = 0;
    // Capped at kIdenticalPsnr for identical images.
    double blurredPsnr = 0;
};

inline constexpr double kIdenticalPsnr = 99;

class Similarity {
public:
    // Keeps the original's blurred moments for every Measure.
    explicit Similarity(const pngquant_mod::RGBAImage& original);

    // candidate must have the original's size.
    Scores Measure(const pngquant_mod::RGBAImage& candidate) const;

private:
    using Plane = std::vector<double>;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::array<Plane, 3> original_;
    // The Gaussian-weighted local mean of each channel and of its square.
    std::array<Plane, 3> mean_;
    std::array<Plane, 3> meanOfSquare_;
};

}  // namespace pngquant_bench
