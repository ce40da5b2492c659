#include "app/img/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace img {

namespace {

// Mitchell-Netravali cubic with B = C = 1/3; zero from |x| = 2 on.
double mitchell(double x) {
    constexpr double b = 1.0 / 3.0;
    constexpr double c = 1.0 / 3.0;
    x = std::abs(x);
    if (x < 1.0) {
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
    }
    if (x < 2.0) {
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6;
    }
    return 0.0;
}

constexpr double kMitchellRadius = 2.0;

std::uint32_t lanesFor(std::uint8_t channels) { return channels == 3 ? 4u : channels; }

// Four floats in one SSE register (a GCC and Clang vector extension): one
// RGBA pixel, filtered with one multiply and one add per tap.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

Float4 load4(const float* from) {
    Float4 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

void store4(float* to, Float4 value) { std::memcpy(to, &value, sizeof value); }

// Samples as stored: 8 bit, or 16 bit in host order brought to the 8-bit scale
// (65535 / 257 = 255), so that every depth is filtered alike.
struct Samples8 {
    const std::uint8_t* row;
    std::int32_t Raw(std::size_t index) const { return row[index]; }
    static constexpr float kScale = 1.0f;
};

struct Samples16 {
    const std::uint8_t* row;
    std::int32_t Raw(std::size_t index) const {
        std::uint16_t value;
        std::memcpy(&value, row + 2 * index, sizeof value);
        return value;
    }
    static constexpr float kScale = 1.0f / 257.0f;
};

// Source samples to float lanes, colour premultiplied by alpha so that
// transparent pixels add nothing to their opaque neighbours.
template <typename Samples>
void loadRow(Samples in, std::uint8_t channels, std::uint32_t width, float* out) {
    constexpr float scale = Samples::kScale;
    switch (channels) {
        case 1:
            for (std::uint32_t x = 0; x < width; ++x) out[x] = static_cast<float>(in.Raw(x)) * scale;
            break;
        case 2:
            for (std::size_t x = 0; x < width; ++x) {
                const float alpha = static_cast<float>(in.Raw(2 * x + 1)) * scale;
                out[2 * x] = static_cast<float>(in.Raw(2 * x)) * scale * alpha * (1.0f / 255.0f);
                out[2 * x + 1] = alpha;
            }
            break;
        case 3:
            for (std::size_t x = 0; x < width; ++x) {
                const Int4 raw = {in.Raw(3 * x), in.Raw(3 * x + 1), in.Raw(3 * x + 2), 0};
                store4(out + 4 * x, __builtin_convertvector(raw, Float4) * scale);
            }
            break;
        default:
            for (std::size_t x = 0; x < width; ++x) {
                const Int4 raw = {in.Raw(4 * x), in.Raw(4 * x + 1), in.Raw(4 * x + 2), in.Raw(4 * x + 3)};
                const Float4 pixel = __builtin_convertvector(raw, Float4) * scale;
                const float alpha = pixel[3];
                const float factor = alpha * (1.0f / 255.0f);
                const Float4 premultiply = {factor, factor, factor, 1.0f};
                store4(out + 4 * x, pixel * premultiply);
            }
            break;
    }
}

// One row through the horizontal taps, for one or two lanes.
template <std::uint32_t Lanes>
void filterRow(const float* in, const FilterTaps& taps, std::uint32_t width, float* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* weight = taps.weights.data() + std::size_t{x} * taps.stride;
        const float* pixel = in + std::size_t{taps.first[x]} * Lanes;
        float sum[Lanes] = {};
        for (std::uint32_t k = 0; k < taps.count[x]; ++k) {
            for (std::uint32_t lane = 0; lane < Lanes; ++lane) sum[lane] += weight[k] * pixel[k * Lanes + lane];
        }
        for (std::uint32_t lane = 0; lane < Lanes; ++lane) out[std::size_t{x} * Lanes + lane] = sum[lane];
    }
}

// The same for four lanes, a pixel per vector; two sums let consecutive taps
// overlap in the pipeline.
template <>
void filterRow<4>(const float* in, const FilterTaps& taps, std::uint32_t width, float* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* weight = taps.weights.data() + std::size_t{x} * taps.stride;
        const float* pixel = in + std::size_t{taps.first[x]} * 4;
        const std::uint32_t count = taps.count[x];
        Float4 even = {};
        Float4 odd = {};
        std::uint32_t k = 0;
        for (; k + 1 < count; k += 2) {
            even += weight[k] * load4(pixel + 4 * k);
            odd += weight[k + 1] * load4(pixel + 4 * k + 4);
        }
        if (k < count) even += weight[k] * load4(pixel + 4 * k);
        store4(out + std::size_t{x} * 4, even + odd);
    }
}

// sum += weight * row, over count floats.
void addScaled(float* sum, const float* row, float weight, std::size_t count) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) store4(sum + k, load4(sum + k) + weight * load4(row + k));
    for (; k < count; ++k) sum[k] += weight * row[k];
}

std::uint8_t toByte(float value) {
    // Clamped to 0 first: adding 0.5 and truncating rounds a value that is not negative.
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);  // NOLINT(bugprone-incorrect-roundings)
}

}  // namespace

FilterTaps MitchellTaps(std::uint32_t source, std::uint32_t target) {
    FilterTaps taps;
    taps.first.resize(target);
    taps.count.resize(target);
    // Same size: the filter would only soften, so each sample maps to itself.
    if (source == target) {
        taps.stride = 1;
        taps.weights.assign(target, 1.0f);
        for (std::uint32_t i = 0; i < target; ++i) {
            taps.first[i] = i;
            taps.count[i] = 1;
        }
        return taps;
    }
    const double scale = static_cast<double>(source) / target;
    const double stretch = std::max(scale, 1.0);
    const double support = kMitchellRadius * stretch;
    taps.stride = static_cast<std::uint32_t>(std::floor(2 * support)) + 2;
    taps.weights.assign(std::size_t{target} * taps.stride, 0.0f);
    std::vector<double> raw(taps.stride);
    for (std::uint32_t i = 0; i < target; ++i) {
        // Sample centres sit at index + 0.5 on both axes, so the edges line up.
        const double centre = (i + 0.5) * scale;
        const auto low = static_cast<std::int64_t>(std::ceil(centre - support - 0.5));
        const auto high = static_cast<std::int64_t>(std::floor(centre + support - 0.5));
        const std::int64_t first = std::max<std::int64_t>(low, 0);
        const std::int64_t last = std::min<std::int64_t>(high, std::int64_t{source} - 1);
        double total = 0.0;
        std::uint32_t count = 0;
        for (std::int64_t j = first; j <= last && count < taps.stride; ++j, ++count) {
            raw[count] = mitchell((static_cast<double>(j) + 0.5 - centre) / stretch);
            total += raw[count];
        }
        taps.first[i] = static_cast<std::uint32_t>(first);
        taps.count[i] = count;
        // Taps cut off by an edge are made up for by the others (the edge is
        // neither darkened nor brightened).
        for (std::uint32_t k = 0; k < count; ++k) {
            taps.weights[std::size_t{i} * taps.stride + k] = static_cast<float>(raw[k] / total);
        }
    }
    return taps;
}

Resampler::Resampler(Size source, std::uint8_t channels, Size target)
    : source_(source),
      target_(target),
      channels_(channels),
      lanes_(lanesFor(channels)),
      horizontal_(MitchellTaps(source.width, target.width)),
      vertical_(MitchellTaps(source.height, target.height)),
      sourceRow_(std::size_t{source.width} * lanes_),
      filteredRow_(std::size_t{target.width} * lanes_),
      sums_(std::size_t{target.width} * lanes_ * target.height) {}

void Resampler::PushRow(const std::uint8_t* row, std::uint8_t bitDepth) {
    if (nextRow_ >= source_.height) return;
    if (bitDepth == 16) {
        loadRow(Samples16{row}, channels_, source_.width, sourceRow_.data());
    } else {
        loadRow(Samples8{row}, channels_, source_.width, sourceRow_.data());
    }
    switch (lanes_) {
        case 1: filterRow<1>(sourceRow_.data(), horizontal_, target_.width, filteredRow_.data()); break;
        case 2: filterRow<2>(sourceRow_.data(), horizontal_, target_.width, filteredRow_.data()); break;
        default: filterRow<4>(sourceRow_.data(), horizontal_, target_.width, filteredRow_.data()); break;
    }
    // Scatter instead of gather: this source row adds its share to every
    // output row whose taps reach it, and is then no longer needed.
    const std::uint32_t j = nextRow_++;
    while (firstOpenRow_ < target_.height && vertical_.first[firstOpenRow_] + vertical_.count[firstOpenRow_] <= j) {
        ++firstOpenRow_;
    }
    const std::size_t rowFloats = filteredRow_.size();
    for (std::uint32_t i = firstOpenRow_; i < target_.height && vertical_.first[i] <= j; ++i) {
        const float weight = vertical_.weights[std::size_t{i} * vertical_.stride + (j - vertical_.first[i])];
        addScaled(sums_.data() + std::size_t{i} * rowFloats, filteredRow_.data(), weight, rowFloats);
    }
}

Image Resampler::Finish() const {
    Image out;
    out.width = target_.width;
    out.height = target_.height;
    out.channels = channels_;
    out.bitDepth = 8;
    out.pixels.resize(out.RowBytes() * out.height);
    const std::size_t pixels = std::size_t{target_.width} * target_.height;
    const float* sum = sums_.data();
    std::uint8_t* pixel = out.pixels.data();
    for (std::size_t p = 0; p < pixels; ++p, sum += lanes_, pixel += channels_) {
        if (channels_ == 1 || channels_ == 3) {
            for (std::size_t c = 0; c < channels_; ++c) pixel[c] = toByte(sum[c]);
            continue;
        }
        const std::size_t alphaLane = channels_ - 1u;
        const float alpha = sum[alphaLane];
        // Back to straight alpha. A pixel whose coverage rounds to nothing gets
        // no colour either, rather than noise divided by almost zero.
        const float unpremultiply = alpha >= 0.5f ? 255.0f / alpha : 0.0f;
        for (std::size_t c = 0; c < alphaLane; ++c) pixel[c] = toByte(sum[c] * unpremultiply);
        pixel[alphaLane] = toByte(alpha);
    }
    return out;
}

Image Resample(const Image& source, Size target) {
    Resampler resampler({source.width, source.height}, source.channels, target);
    const std::size_t rowBytes = source.RowBytes();
    for (std::uint32_t y = 0; y < source.height; ++y) {
        resampler.PushRow(source.pixels.data() + rowBytes * y, source.bitDepth);
    }
    return resampler.Finish();
}

}  // namespace img
