/*
 * Scores two grey pictures by comparing local brightness, contrast and structure around each
 * pixel, then averaging. The samples, their squares and their cross products each go through the
 * same Gaussian blur, and the blurred planes give the local means, variances and covariance that
 * the formula needs. All planes share one row-by-row layout, so a single index means the same
 * pixel in each.
 */
#include "app/util/img/ssim.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace img {
namespace {

constexpr int kRadius = 5;
constexpr double kSigma = 1.5;
constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);

using Plane = std::vector<double>;
using Window = std::array<double, 2 * kRadius + 1>;

Window gaussian() {
    Window weights{};
    double sum = 0;
    for (int offset = -kRadius; offset <= kRadius; ++offset) {
        const double weight = std::exp(-offset * offset / (2 * kSigma * kSigma));
        weights[static_cast<std::size_t>(offset + kRadius)] = weight;
        sum += weight;
    }
    // Weights that sum to 1 leave a flat area unchanged by the blur; otherwise the variances below
    // would be wrong.
    for (double& weight : weights) weight /= sum;
    return weights;
}

// The window's weighted mean around every sample, across then down.
Plane blur(const Plane& in, int width, int height) {
    static const Window weights = gaussian();
    const auto at = [width](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x); };
    // A Gaussian splits into two passes, so each sample costs 22 products instead of the 121 of an
    // 11x11 window.
    Plane across(in.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int offset = -kRadius; offset <= kRadius; ++offset) {
                // At x = 0 the offsets -5 to 0 all read column 0, so the weights still sum to 1 at
                // an edge.
                sum += weights[static_cast<std::size_t>(offset + kRadius)] * in[at(std::clamp(x + offset, 0, width - 1), y)];
            }
            across[at(x, y)] = sum;
        }
    }
    Plane down(in.size(), 0.0);
    for (int y = 0; y < height; ++y) {
        // Adds one whole weighted row at a time to walk memory in order, which is why down must
        // start at zero.
        for (int offset = -kRadius; offset <= kRadius; ++offset) {
            const double weight = weights[static_cast<std::size_t>(offset + kRadius)];
            const int from = std::clamp(y + offset, 0, height - 1);
            for (int x = 0; x < width; ++x) down[at(x, y)] += weight * across[at(x, from)];
        }
    }
    return down;
}

}  // namespace

double MeanSSIM(const Image& first, const Image& second) {
    const bool grey = first.channels == 1 && first.bitDepth == 8 && second.channels == 1 && second.bitDepth == 8;
    if (!grey || first.width != second.width || first.height != second.height || !first.Consistent() ||
        !second.Consistent()) {
        return 0.0;
    }
    const std::size_t count = first.pixels.size();
    Plane a(count), b(count), aa(count), bb(count), ab(count);
    for (std::size_t i = 0; i < count; ++i) {
        a[i] = first.pixels[i];
        b[i] = second.pixels[i];
        aa[i] = a[i] * a[i];
        bb[i] = b[i] * b[i];
        ab[i] = a[i] * b[i];
    }
    const auto width = static_cast<int>(first.width);
    const auto height = static_cast<int>(first.height);
    const Plane meanA = blur(a, width, height);
    const Plane meanB = blur(b, width, height);
    const Plane squareA = blur(aa, width, height);
    const Plane squareB = blur(bb, width, height);
    const Plane product = blur(ab, width, height);
    double total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Variance is the mean of the squares less the square of the mean, which holds only if
        // both come from the same window.
        const double varianceA = squareA[i] - meanA[i] * meanA[i];
        const double varianceB = squareB[i] - meanB[i] * meanB[i];
        const double covariance = product[i] - meanA[i] * meanB[i];
        // The constants keep the divisor above zero: two black pictures give kC1 * kC2 over
        // itself, so 1. Flat pictures of 100 and 200 have no variance, leaving 40006.5 / 50006.5,
        // about 0.80.
        total += (2 * meanA[i] * meanB[i] + kC1) * (2 * covariance + kC2) /
                 ((meanA[i] * meanA[i] + meanB[i] * meanB[i] + kC1) * (varianceA + varianceB + kC2));
    }
    return total / static_cast<double>(count);
}

}  // namespace img
