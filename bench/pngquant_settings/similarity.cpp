/*
 * Scores a candidate image against one original by local SSIM and by the PSNR of blurred copies.
 * The constructor does the original's share once: it flattens each colour channel's alpha, then
 * blurs the channel and its square into local moments. Measure does the same for the candidate,
 * adds the blurred product of both images, and turns these moments into variances and a covariance
 * for each pixel. Both sides go through the same helpers, so their planes match index for index.
 * Measure only reads the stored planes, so one object can score many candidates.
 */
#include "bench/pngquant_settings/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pngquant_bench {

namespace {

using Plane = std::vector<double>;

constexpr double kSigma = 1.5;
constexpr int kRadius = 5;
constexpr double kBackground = 128;
// SSIM's stabilising constants for 8-bit samples (Wang et al. 2004).
constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);

std::array<double, 2 * kRadius + 1> gaussian() {
    std::array<double, 2 * kRadius + 1> weights{};
    double sum = 0;
    for (int offset = -kRadius; offset <= kRadius; ++offset) {
        const double weight = std::exp(-offset * offset / (2 * kSigma * kSigma));
        weights[static_cast<std::size_t>(offset + kRadius)] = weight;
        sum += weight;
    }
    // Weights that sum to 1 leave a flat area at its own value, so its variance comes out near
    // zero.
    for (double& weight : weights) weight /= sum;
    return weights;
}

// Samples past an edge repeat the edge, so borders are not darkened.
Plane blur(const Plane& in, std::uint32_t width, std::uint32_t height) {
    static const auto weights = gaussian();
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    Plane across(in.size());
    // The Gaussian is separable: a pass along rows, then one down columns, costs 22
    // multiplications a sample instead of 121.
    for (int y = 0; y < h; ++y) {
        const double* row = in.data() + static_cast<std::size_t>(y) * width;
        double* out = across.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int offset = -kRadius; offset <= kRadius; ++offset) {
                // At x = 0 the offsets -5 to 0 all read row[0], so the edge sample carries six of
                // the eleven weights.
                sum += weights[static_cast<std::size_t>(offset + kRadius)] * row[std::clamp(x + offset, 0, w - 1)];
            }
            out[x] = sum;
        }
    }
    // Must start at zero, because the rows below are added into it one weight at a time; going row
    // by row also reads memory in order.
    Plane down(in.size(), 0.0);
    for (int y = 0; y < h; ++y) {
        double* out = down.data() + static_cast<std::size_t>(y) * width;
        for (int offset = -kRadius; offset <= kRadius; ++offset) {
            const double weight = weights[static_cast<std::size_t>(offset + kRadius)];
            const double* row = across.data() + static_cast<std::size_t>(std::clamp(y + offset, 0, h - 1)) * width;
            for (int x = 0; x < w; ++x) out[x] += weight * row[x];
        }
    }
    return down;
}

// One channel of the image as shown over the background.
Plane composited(const pngquant_mod::RGBAImage& image, std::size_t channel) {
    const std::size_t count = std::size_t{image.width} * image.height;
    Plane plane(count);
    for (std::size_t pixel = 0; pixel < count; ++pixel) {
        const double alpha = image.pixels[pixel * 4 + 3] / 255.0;
        // Alpha 0 gives 128 whatever colour is stored; sample 255 at alpha 51 gives 255 * 0.2 +
        // 128 * 0.8 = 153.4.
        plane[pixel] = image.pixels[pixel * 4 + channel] * alpha + kBackground * (1 - alpha);
    }
    return plane;
}

Plane product(const Plane& first, const Plane& second) {
    Plane out(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) out[i] = first[i] * second[i];
    return out;
}

}  // namespace

Similarity::Similarity(const pngquant_mod::RGBAImage& original) : width_(original.width), height_(original.height) {
    for (std::size_t channel = 0; channel < 3; ++channel) {
        original_[channel] = composited(original, channel);
        mean_[channel] = blur(original_[channel], width_, height_);
        meanOfSquare_[channel] = blur(product(original_[channel], original_[channel]), width_, height_);
    }
}

Scores Similarity::Measure(const pngquant_mod::RGBAImage& candidate) const {
    if (candidate.width != width_ || candidate.height != height_) {
        throw std::invalid_argument("similarity: the images differ in size");
    }
    double ssimSum = 0;
    double squaredErrorSum = 0;
    const std::size_t count = std::size_t{width_} * height_;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const Plane plane = composited(candidate, channel);
        const Plane mean = blur(plane, width_, height_);
        const Plane meanOfSquare = blur(product(plane, plane), width_, height_);
        const Plane meanOfProduct = blur(product(plane, original_[channel]), width_, height_);
        for (std::size_t i = 0; i < count; ++i) {
            const double meanX = mean_[channel][i];
            const double meanY = mean[i];
            // Mean of the square minus square of the mean. Rounding can leave this slightly below
            // zero in flat areas; kC2, about 58.5, keeps the divisor positive.
            const double varianceX = meanOfSquare_[channel][i] - meanX * meanX;
            const double varianceY = meanOfSquare[i] - meanY * meanY;
            const double covariance = meanOfProduct[i] - meanX * meanY;
            ssimSum += ((2 * meanX * meanY + kC1) * (2 * covariance + kC2)) /
                       ((meanX * meanX + meanY * meanY + kC1) * (varianceX + varianceY + kC2));
            // The local means are already the blurred images, so the PSNR needs no further blur.
            const double difference = meanX - meanY;
            squaredErrorSum += difference * difference;
        }
    }
    const double meanSquaredError = squaredErrorSum / (3.0 * count);
    // Equal means would divide by zero, hence the fixed score. An error of 1 gives about 48.1 dB;
    // tiny errors are capped below.
    const double psnr = meanSquaredError > 0 ? 10 * std::log10(255.0 * 255.0 / meanSquaredError) : kIdenticalPsnr;
    return Scores{ssimSum / (3.0 * count), std::min(psnr, kIdenticalPsnr)};
}

}  // namespace pngquant_bench
