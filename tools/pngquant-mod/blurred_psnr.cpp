#include "tools/pngquant-mod/blurred_psnr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pngquant_mod {

namespace {

using Plane = std::vector<float>;

constexpr double kSigma = 1.5;
// Three sigmas and a half: the weights left out sum to less than 0.1%.
constexpr int kRadius = 5;
constexpr float kBackground = 128;

std::array<float, 2 * kRadius + 1> gaussian() {
    std::array<double, 2 * kRadius + 1> weights{};
    double sum = 0;
    for (std::size_t tap = 0; tap < weights.size(); ++tap) {
        const int offset = static_cast<int>(tap) - kRadius;
        weights[tap] = std::exp(-offset * offset / (2 * kSigma * kSigma));
        sum += weights[tap];
    }
    std::array<float, 2 * kRadius + 1> normalised{};
    for (std::size_t i = 0; i < weights.size(); ++i) normalised[i] = static_cast<float>(weights[i] / sum);
    return normalised;
}

// Samples past an edge repeat the edge, so that borders are not darkened.
// Each pass runs a tap at a time over a whole row, which the compiler
// vectorises: this is most of the guard's cost besides the quantiser's.
Plane blur(const Plane& in, std::uint32_t width, std::uint32_t height) {
    static const auto weights = gaussian();
    const std::size_t w = width;
    const std::size_t radius = kRadius;
    Plane across(in.size(), 0.0f);
    std::vector<float> padded(w + 2 * radius);
    for (std::size_t y = 0; y < height; ++y) {
        const float* row = in.data() + y * w;
        std::fill_n(padded.begin(), radius, row[0]);
        std::copy_n(row, w, padded.begin() + static_cast<std::ptrdiff_t>(radius));
        std::fill_n(padded.begin() + static_cast<std::ptrdiff_t>(radius + w), radius, row[w - 1]);
        float* out = across.data() + y * w;
        for (std::size_t tap = 0; tap < weights.size(); ++tap) {
            const float weight = weights[tap];
            const float* from = padded.data() + tap;
            for (std::size_t x = 0; x < w; ++x) out[x] += weight * from[x];
        }
    }
    Plane down(in.size(), 0.0f);
    const auto h = static_cast<int>(height);
    for (int y = 0; y < h; ++y) {
        float* out = down.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t tap = 0; tap < weights.size(); ++tap) {
            const int from = std::clamp(y + static_cast<int>(tap) - kRadius, 0, h - 1);
            const float* row = across.data() + static_cast<std::size_t>(from) * w;
            const float weight = weights[tap];
            for (std::size_t x = 0; x < w; ++x) out[x] += weight * row[x];
        }
    }
    return down;
}

float shown(std::uint8_t value, std::uint8_t alpha) {
    const float opacity = static_cast<float>(alpha) / 255.0f;
    return static_cast<float>(value) * opacity + kBackground * (1 - opacity);
}

}  // namespace

BlurredPsnr::BlurredPsnr(const RGBAImage& original) : width_(original.width), height_(original.height) {
    const std::size_t count = std::size_t{width_} * height_;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        Plane plane(count);
        for (std::size_t pixel = 0; pixel < count; ++pixel) {
            plane[pixel] = shown(original.pixels[pixel * 4 + channel], original.pixels[pixel * 4 + 3]);
        }
        blurred_[channel] = blur(plane, width_, height_);
    }
}

double BlurredPsnr::Of(const IndexedImage& candidate) const {
    if (candidate.width != width_ || candidate.height != height_) {
        throw std::invalid_argument("blurred PSNR: the images differ in size");
    }
    const std::size_t count = std::size_t{width_} * height_;
    double squaredErrorSum = 0;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        std::array<float, 256> entry{};
        for (std::size_t i = 0; i < candidate.palette.size(); ++i) {
            const PaletteColor& color = candidate.palette[i];
            const std::uint8_t value = channel == 0 ? color.red : channel == 1 ? color.green : color.blue;
            entry[i] = shown(value, color.alpha);
        }
        Plane plane(count);
        for (std::size_t pixel = 0; pixel < count; ++pixel) plane[pixel] = entry[candidate.indices[pixel]];
        const Plane blurred = blur(plane, width_, height_);
        // Summed a row at a time in float, then in double: exact enough and
        // without a double conversion per sample.
        for (std::size_t start = 0; start < count; start += width_) {
            float rowSum = 0;
            for (std::size_t i = start; i < start + width_; ++i) {
                const float difference = blurred[i] - blurred_[channel][i];
                rowSum += difference * difference;
            }
            squaredErrorSum += rowSum;
        }
    }
    const double meanSquaredError = squaredErrorSum / (3.0 * static_cast<double>(count));
    if (meanSquaredError <= 0) return kIdenticalBlurredPsnr;
    return std::min(kIdenticalBlurredPsnr, 10 * std::log10(255.0 * 255.0 / meanSquaredError));
}

}  // namespace pngquant_mod
