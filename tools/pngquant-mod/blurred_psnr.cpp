#include "tools/pngquant-mod/blurred_psnr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pngquant_mod {

namespace {

constexpr double kSigma = 1.5;
// Three sigmas and a half: the weights left out sum to less than 0.1%.
constexpr std::size_t kRadius = 5;
constexpr std::size_t kTaps = 2 * kRadius + 1;
constexpr float kBackground = 128;

// Weights from the centre outwards: the kernel is symmetric.
std::array<float, kRadius + 1> gaussian() {
    std::array<double, kRadius + 1> weights{};
    double sum = 0;
    for (std::size_t offset = 0; offset <= kRadius; ++offset) {
        const auto distance = static_cast<double>(offset);
        weights[offset] = std::exp(-distance * distance / (2 * kSigma * kSigma));
        sum += offset == 0 ? weights[offset] : 2 * weights[offset];
    }
    std::array<float, kRadius + 1> normalised{};
    for (std::size_t i = 0; i < weights.size(); ++i) normalised[i] = static_cast<float>(weights[i] / sum);
    return normalised;
}

float shown(std::uint8_t value, std::uint8_t alpha) {
    const float opacity = static_cast<float>(alpha) / 255.0f;
    return static_cast<float>(value) * opacity + kBackground * (1 - opacity);
}

// One row blurred across: padded holds the row with kRadius samples repeated
// past either edge, so that borders are not darkened.
void blurAcross(const float* __restrict padded, float* __restrict out, std::size_t width,
                const std::array<float, kRadius + 1>& weights) {
    const float* centre = padded + kRadius;
    for (std::size_t x = 0; x < width; ++x) out[x] = weights[0] * centre[x];
    for (std::size_t offset = 1; offset <= kRadius; ++offset) {
        const float weight = weights[offset];
        const float* left = centre - offset;
        const float* right = centre + offset;
        for (std::size_t x = 0; x < width; ++x) out[x] += weight * (left[x] + right[x]);
    }
}

struct RowSums {
    float all = 0;
    float weighted = 0;
};

// The sums of squares of one row of rows[] blurred down, rows[kRadius] its
// centre: all of them, and each weighted by its pixel's weight.
RowSums blurDownSquared(const std::array<const float*, kTaps>& rows, float* __restrict column, std::size_t width,
                        const std::array<float, kRadius + 1>& weights, const float* __restrict pixelWeights) {
    const float* centre = rows[kRadius];
    for (std::size_t x = 0; x < width; ++x) column[x] = weights[0] * centre[x];
    for (std::size_t offset = 1; offset <= kRadius; ++offset) {
        const float weight = weights[offset];
        const float* above = rows[kRadius - offset];
        const float* below = rows[kRadius + offset];
        for (std::size_t x = 0; x < width; ++x) column[x] += weight * (above[x] + below[x]);
    }
    // Summed a row at a time in float, then in double by the caller: exact
    // enough and without a double conversion per sample. Eight partial sums
    // let the compiler keep them in one vector.
    constexpr std::size_t kLanes = 8;
    std::array<float, kLanes> partial{};
    std::array<float, kLanes> partialWeighted{};
    std::size_t x = 0;
    for (; x + kLanes <= width; x += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const float squared = column[x + lane] * column[x + lane];
            partial[lane] += squared;
            partialWeighted[lane] += squared * pixelWeights[x + lane];
        }
    }
    RowSums sums;
    for (; x < width; ++x) {
        sums.all += column[x] * column[x];
        sums.weighted += column[x] * column[x] * pixelWeights[x];
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        sums.all += partial[lane];
        sums.weighted += partialWeighted[lane];
    }
    return sums;
}

}  // namespace

BlurredPsnr::BlurredPsnr(const RGBAImage& original) : width_(original.width), height_(original.height) {
    const std::size_t count = std::size_t{width_} * height_;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        std::vector<float>& plane = shown_[channel];
        plane.resize(count);
        for (std::size_t pixel = 0; pixel < count; ++pixel) {
            plane[pixel] = shown(original.pixels[pixel * 4 + channel], original.pixels[pixel * 4 + 3]);
        }
    }
}

// The blur is linear, so blurring the difference gives the difference of the
// blurred images: one blur a channel, and rows pass through a ring of
// kTaps blurred rows rather than whole planes.
BlurredScore BlurredPsnr::Score(const IndexedImage& candidate, const SmoothAreas* smooth) const {
    if (candidate.width != width_ || candidate.height != height_) {
        throw std::invalid_argument("blurred PSNR: the images differ in size");
    }
    static const auto weights = gaussian();
    const std::size_t width = width_;
    const std::size_t height = height_;
    const std::size_t count = width * height;
    if (count == 0) return {};
    std::vector<float> padded(width + 2 * kRadius);
    std::vector<float> ring(kTaps * width);
    std::vector<float> column(width);
    std::vector<float> pixelWeights(width, 0.0f);
    double squaredErrorSum = 0;
    double smoothSquaredErrorSum = 0;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        std::array<float, 256> entry{};
        for (std::size_t i = 0; i < candidate.palette.size(); ++i) {
            const PaletteColor& color = candidate.palette[i];
            const std::uint8_t value = channel == 0 ? color.red : channel == 1 ? color.green : color.blue;
            entry[i] = shown(value, color.alpha);
        }
        const float* original = shown_[channel].data();
        const auto across = [&](std::size_t y) {
            const std::uint8_t* indices = candidate.indices.data() + y * width;
            const float* row = original + y * width;
            float* centre = padded.data() + kRadius;
            for (std::size_t x = 0; x < width; ++x) centre[x] = entry[indices[x]] - row[x];
            std::fill_n(padded.begin(), kRadius, centre[0]);
            std::fill_n(padded.end() - kRadius, kRadius, centre[width - 1]);
            blurAcross(padded.data(), ring.data() + (y % kTaps) * width, width, weights);
        };
        // Rows past the top or bottom repeat the edge row: a ring slot holds
        // row y until row y + kTaps is blurred, which no output row still
        // needing y asks for.
        for (std::size_t y = 0; y < std::min(kRadius, height); ++y) across(y);
        for (std::size_t y = 0; y < height; ++y) {
            if (y + kRadius < height) across(y + kRadius);
            std::array<const float*, kTaps> rows{};
            for (std::size_t tap = 0; tap < kTaps; ++tap) {
                const std::size_t from = std::clamp<std::ptrdiff_t>(
                    static_cast<std::ptrdiff_t>(y + tap) - static_cast<std::ptrdiff_t>(kRadius), 0,
                    static_cast<std::ptrdiff_t>(height - 1));
                rows[tap] = ring.data() + (from % kTaps) * width;
            }
            if (smooth != nullptr && y % SmoothAreas::kBlock == 0) smooth->RowWeights(y, pixelWeights);
            const RowSums sums = blurDownSquared(rows, column.data(), width, weights, pixelWeights.data());
            squaredErrorSum += sums.all;
            smoothSquaredErrorSum += sums.weighted;
        }
    }
    const double meanSquaredError = squaredErrorSum / (3.0 * static_cast<double>(count));
    if (meanSquaredError <= 0) return {};
    return {std::min(kIdenticalBlurredPsnr, 10 * std::log10(255.0 * 255.0 / meanSquaredError)),
            std::clamp(smoothSquaredErrorSum / squaredErrorSum, 0.0, 1.0)};
}

}  // namespace pngquant_mod
