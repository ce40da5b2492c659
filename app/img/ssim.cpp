/*
 * Scores two grey images in two passes over their pixels: the first finds each image's mean, the
 * second the variances and the covariance around those means, which one formula then joins. Inputs
 * that fail the format or size check leave before any pixel is read.
 */
#include "app/img/ssim.hpp"

#include <cstddef>

namespace img {
namespace {

constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);

bool isGrey(const Image& image) { return image.channels == 1 && image.bitDepth == 8 && image.Consistent(); }

}  // namespace

double GlobalSSIM(const Image& first, const Image& second) {
    if (!isGrey(first) || !isGrey(second) || first.width != second.width || first.height != second.height) {
        return 0.0;
    }
    const std::size_t count = first.pixels.size();
    double sumA = 0;
    double sumB = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sumA += first.pixels[i];
        sumB += second.pixels[i];
    }
    const double meanA = sumA / static_cast<double>(count);
    const double meanB = sumB / static_cast<double>(count);
    // Deviations from the means, so that no large sums cancel.
    double varianceA = 0;
    double varianceB = 0;
    double covariance = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = first.pixels[i] - meanA;
        const double b = second.pixels[i] - meanB;
        varianceA += a * a;
        varianceB += b * b;
        covariance += a * b;
    }
    varianceA /= static_cast<double>(count);
    varianceB /= static_cast<double>(count);
    covariance /= static_cast<double>(count);
    // Two equal flat images have zero variances and covariance, so the second factors reduce to
    // kC2 / kC2 and the result is 1. Without the constants, two black images would divide 0 by 0.
    return (2 * meanA * meanB + kC1) * (2 * covariance + kC2) /
           ((meanA * meanA + meanB * meanB + kC1) * (varianceA + varianceB + kC2));
}

}  // namespace img
