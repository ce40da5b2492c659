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

// Eight bytes of samples widened to 16 and 32 bits: two RGBA pixels, or
// four grey + alpha, per step when summing the block rows.
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
using Short8 = std::uint16_t __attribute__((vector_size(16)));
using UInt8 = std::uint32_t __attribute__((vector_size(32)));

using Long2 = std::uint64_t __attribute__((vector_size(16)));
using UInt4 = std::uint32_t __attribute__((vector_size(16)));

// Per sample, what it is multiplied by: its pixel's alpha for colour, 1 for
// alpha itself. Shifts within each pixel's lanes, which SSE2 does in one
// instruction each (a shuffle across lanes it would do a lane at a time).
template <std::uint32_t Channels>
Short8 alphaFactors(Short8 samples) {
    Short8 factors;
    if constexpr (Channels == 4) {
        Long2 pixels;
        std::memcpy(&pixels, &samples, sizeof pixels);
        const Long2 alpha = pixels >> 48;
        const Long2 spread = alpha | alpha << 16 | alpha << 32 | Long2{1, 1} << 48;
        std::memcpy(&factors, &spread, sizeof factors);
    } else {
        UInt4 pixels;
        std::memcpy(&pixels, &samples, sizeof pixels);
        const UInt4 spread = pixels >> 16 | UInt4{1, 1, 1, 1} << 16;
        std::memcpy(&factors, &spread, sizeof factors);
    }
    return factors;
}

// Adds count bytes of 8-bit samples to sums, sample by sample, colour times
// alpha where there is alpha (alpha itself as it is): eight samples a step.
// 32 bits hold any block's column (8192 rows x 255 x 255 < 2^32).
template <std::uint32_t Channels>
void addSamples8(const std::uint8_t* row, std::size_t count, std::uint32_t* sums) {
    constexpr bool alpha = Channels == 2 || Channels == 4;
    // Whole pixels only: eight bytes hold whole ones for 1, 2 and 4 channels,
    // and RGB has no alpha to look up.
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Bytes8 bytes;
        std::memcpy(&bytes, row + i, sizeof bytes);
        Short8 samples = __builtin_convertvector(bytes, Short8);
        if constexpr (alpha) samples *= alphaFactors<Channels>(samples);
        UInt8 sum;
        std::memcpy(&sum, sums + i, sizeof sum);
        sum += __builtin_convertvector(samples, UInt8);
        std::memcpy(sums + i, &sum, sizeof sum);
    }
    for (; i < count; ++i) {
        const std::size_t alphaAt = i - i % Channels + Channels - 1;
        const bool isColour = alpha && i != alphaAt;
        sums[i] += isColour ? std::uint32_t{row[i]} * row[alphaAt] : row[i];
    }
}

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

std::uint8_t toByte(float value) {
    // Clamped to 0 first: adding 0.5 and truncating rounds a value that is not negative.
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);  // NOLINT(bugprone-incorrect-roundings)
}

}  // namespace

FilterTaps MitchellTaps(std::uint32_t source, std::uint32_t target, std::uint32_t block) {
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
    block = std::max(block, 1u);
    const std::uint32_t samples = (source + block - 1) / block;
    const double scale = static_cast<double>(source) / target;
    const double stretch = std::max(scale, 1.0);
    const double support = kMitchellRadius * stretch;
    // In units of samples; one more at each end for a short last block,
    // whose centre lies nearer than its place in the grid says.
    const double reach = support / block;
    taps.stride = static_cast<std::uint32_t>(std::floor(2 * reach)) + (block > 1 ? 4 : 2);
    taps.weights.assign(std::size_t{target} * taps.stride, 0.0f);
    std::vector<double> raw(taps.stride);
    for (std::uint32_t i = 0; i < target; ++i) {
        // Sample centres sit at index + 0.5 on both axes, so the edges line up.
        const double centre = (i + 0.5) * scale;
        const double at = centre / block;
        auto low = static_cast<std::int64_t>(std::ceil(at - reach - 0.5));
        auto high = static_cast<std::int64_t>(std::floor(at + reach - 0.5));
        if (block > 1) {
            --low;
            ++high;
        }
        const std::int64_t first = std::max<std::int64_t>(low, 0);
        const std::int64_t last = std::min<std::int64_t>(high, std::int64_t{samples} - 1);
        double total = 0.0;
        std::uint32_t count = 0;
        for (std::int64_t j = first; j <= last && count < taps.stride; ++j, ++count) {
            // A block's average stands for its pixels at their centre, and
            // counts for as many of them as it holds.
            const double start = static_cast<double>(j) * block;
            const double end = std::min(start + block, static_cast<double>(source));
            raw[count] = mitchell(((start + end) / 2 - centre) / stretch) * (end - start) / block;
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

namespace {

// Pixels per block along one axis: as many as leave at least two blocks for
// every output pixel.
std::uint32_t blockFor(std::uint32_t source, std::uint32_t target, BoxSteps steps) {
    if (steps == BoxSteps::kNone) return 1;
    return std::max(source / (2 * std::max(target, 1u)), 1u);
}

}  // namespace

Resampler::Resampler(Size source, std::uint8_t channels, Size target, BoxSteps steps)
    : source_(source),
      target_(target),
      channels_(channels),
      lanes_(lanesFor(channels)),
      blockWidth_(blockFor(source.width, target.width, steps)),
      blockHeight_(blockFor(source.height, target.height, steps)),
      blocksAcross_((source.width + blockWidth_ - 1) / blockWidth_),
      horizontal_(MitchellTaps(source.width, target.width, blockWidth_)),
      vertical_(MitchellTaps(source.height, target.height, blockHeight_)),
      sourceRow_(std::size_t{blocksAcross_} * lanes_),
      rowFloats_(std::size_t{target.width} * lanes_),
      ringRows_(std::max(vertical_.stride, 1u)),
      ring_(rowFloats_ * ringRows_),
      summed_(rowFloats_),
      out_(Image{.width = target.width, .height = target.height, .channels = channels, .bitDepth = 8, .pixels = {}}) {
    out_.pixels.resize(out_.RowBytes() * out_.height);
    if (blockWidth_ > 1 || blockHeight_ > 1) {
        blockSums_.assign(std::size_t{blocksAcross_} * lanes_, 0);
        columnSums_.assign(std::size_t{source.width} * channels, 0);
    }
}

template <typename Samples, std::uint32_t Channels>
void Resampler::addToBlocks(Samples in) {
    constexpr std::uint32_t channels = Channels;
    constexpr bool alpha = channels == 2 || channels == 4;
    constexpr std::uint32_t alphaChannel = channels - 1;
    std::uint64_t* sums = blockSums_.data();
    std::size_t index = 0;
    for (std::uint32_t block = 0; block < blocksAcross_; ++block, sums += lanes_) {
        const std::uint32_t end = std::min(source_.width, (block + 1) * blockWidth_);
        // Colour is premultiplied by alpha here already, as the filter needs it.
        std::uint64_t lane[4] = {};
        for (std::uint32_t x = block * blockWidth_; x < end; ++x, index += channels) {
            if constexpr (!alpha) {
                for (std::uint32_t c = 0; c < channels; ++c) lane[c] += static_cast<std::uint64_t>(in.Raw(index + c));
                continue;
            }
            const auto coverage = static_cast<std::uint64_t>(in.Raw(index + alphaChannel));
            for (std::uint32_t c = 0; c < alphaChannel; ++c) {
                lane[c] += static_cast<std::uint64_t>(in.Raw(index + c)) * coverage;
            }
            lane[alphaChannel] += coverage;
        }
        for (std::uint32_t c = 0; c < channels; ++c) sums[c] += lane[c];
    }
    const bool lastRow = nextRow_ + 1 == source_.height;
    if (++rowsInBlock_ < blockHeight_ && !lastRow) return;
    // The averages, on the scale loadRow gives: 8-bit units, colour times
    // alpha / 255.
    constexpr float scale = Samples::kScale;
    float* out = sourceRow_.data();
    sums = blockSums_.data();
    for (std::uint32_t block = 0; block < blocksAcross_; ++block, sums += lanes_, out += lanes_) {
        const std::uint32_t columns = std::min(source_.width, (block + 1) * blockWidth_) - block * blockWidth_;
        const float perPixel = 1.0f / static_cast<float>(std::uint64_t{columns} * rowsInBlock_);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const bool premultiplied = alpha && c != alphaChannel;
            const float factor = premultiplied ? scale * scale * (1.0f / 255.0f) : scale;
            out[c] = static_cast<float>(sums[c]) * factor * perPixel;
        }
    }
    std::fill(blockSums_.begin(), blockSums_.end(), 0);
    rowsInBlock_ = 0;
    filterAndGather(sourceRow_.data());
}

template <std::uint32_t Channels>
void Resampler::addToColumns(const std::uint8_t* row) {
    constexpr bool alpha = Channels == 2 || Channels == 4;
    constexpr std::uint32_t alphaChannel = Channels - 1;
    // Down the columns on every row, contiguous and a vector at a time; across
    // the blocks only once a block row is complete.
    addSamples8<Channels>(row, std::size_t{source_.width} * Channels, columnSums_.data());
    const bool lastRow = nextRow_ + 1 == source_.height;
    if (++rowsInBlock_ < blockHeight_ && !lastRow) return;
    // The averages, on the scale loadRow gives: 8-bit units, colour times
    // alpha / 255.
    float* out = sourceRow_.data();
    const std::uint32_t* column = columnSums_.data();
    for (std::uint32_t block = 0; block < blocksAcross_; ++block, out += lanes_) {
        const std::uint32_t columns = std::min(source_.width, (block + 1) * blockWidth_) - block * blockWidth_;
        std::uint64_t sums[Channels] = {};
        for (std::uint32_t x = 0; x < columns; ++x, column += Channels) {
            for (std::uint32_t c = 0; c < Channels; ++c) sums[c] += column[c];
        }
        const float perPixel = 1.0f / static_cast<float>(std::uint64_t{columns} * rowsInBlock_);
        for (std::uint32_t c = 0; c < Channels; ++c) {
            const bool premultiplied = alpha && c != alphaChannel;
            out[c] = static_cast<float>(sums[c]) * (premultiplied ? perPixel * (1.0f / 255.0f) : perPixel);
        }
    }
    std::fill(columnSums_.begin(), columnSums_.end(), 0);
    rowsInBlock_ = 0;
    filterAndGather(sourceRow_.data());
}

void Resampler::addToColumns(const std::uint8_t* row) {
    switch (channels_) {
        case 1: addToColumns<1>(row); break;
        case 2: addToColumns<2>(row); break;
        case 3: addToColumns<3>(row); break;
        default: addToColumns<4>(row); break;
    }
}

template <typename Samples>
void Resampler::addToBlocks(Samples in) {
    switch (channels_) {
        case 1: addToBlocks<Samples, 1>(in); break;
        case 2: addToBlocks<Samples, 2>(in); break;
        case 3: addToBlocks<Samples, 3>(in); break;
        default: addToBlocks<Samples, 4>(in); break;
    }
}

void Resampler::PushRow(const std::uint8_t* row, std::uint8_t bitDepth) {
    if (nextRow_ >= source_.height) return;
    if (!blockSums_.empty()) {
        if (bitDepth == 16) {
            addToBlocks(Samples16{row});
        } else {
            addToColumns(row);
        }
        ++nextRow_;
        return;
    }
    if (bitDepth == 16) {
        loadRow(Samples16{row}, channels_, source_.width, sourceRow_.data());
    } else {
        loadRow(Samples8{row}, channels_, source_.width, sourceRow_.data());
    }
    ++nextRow_;
    filterAndGather(sourceRow_.data());
}

void Resampler::filterAndGather(const float* row) {
    // The ring holds the last ringRows_ filtered rows: as many as one output
    // row's taps span, and output rows complete in order.
    const std::uint32_t j = filteredRows_++;
    float* filtered = ring_.data() + std::size_t{j % ringRows_} * rowFloats_;
    switch (lanes_) {
        case 1: filterRow<1>(row, horizontal_, target_.width, filtered); break;
        case 2: filterRow<2>(row, horizontal_, target_.width, filtered); break;
        default: filterRow<4>(row, horizontal_, target_.width, filtered); break;
    }
    // Each output row whose last tap this row is, summed over its taps in
    // one go and written out.
    while (nextOutputRow_ < target_.height &&
           vertical_.first[nextOutputRow_] + vertical_.count[nextOutputRow_] == j + 1) {
        const std::uint32_t i = nextOutputRow_++;
        const std::uint32_t first = vertical_.first[i];
        const std::uint32_t count = vertical_.count[i];
        const float* weights = vertical_.weights.data() + std::size_t{i} * vertical_.stride;
        std::vector<const float*>& rows = tapRows_;
        rows.resize(count);
        for (std::uint32_t k = 0; k < count; ++k)
            rows[k] = ring_.data() + std::size_t{(first + k) % ringRows_} * rowFloats_;
        float* sum = summed_.data();
        std::size_t x = 0;
        // Four vectors a step: four sums in flight rather than one waiting
        // on the last add, and each weight broadcast once for them.
        for (; x + 16 <= rowFloats_; x += 16) {
            Float4 t0 = {};
            Float4 t1 = {};
            Float4 t2 = {};
            Float4 t3 = {};
            for (std::uint32_t k = 0; k < count; ++k) {
                const float* from = rows[k] + x;
                const Float4 weight = Float4{} + weights[k];
                t0 += weight * load4(from);
                t1 += weight * load4(from + 4);
                t2 += weight * load4(from + 8);
                t3 += weight * load4(from + 12);
            }
            store4(sum + x, t0);
            store4(sum + x + 4, t1);
            store4(sum + x + 8, t2);
            store4(sum + x + 12, t3);
        }
        for (; x + 4 <= rowFloats_; x += 4) {
            Float4 total = {};
            for (std::uint32_t k = 0; k < count; ++k) total += weights[k] * load4(rows[k] + x);
            store4(sum + x, total);
        }
        for (; x < rowFloats_; ++x) {
            float total = 0;
            for (std::uint32_t k = 0; k < count; ++k) total += weights[k] * rows[k][x];
            sum[x] = total;
        }
        writeRow(i, sum);
    }
}

void Resampler::writeRow(std::uint32_t y, const float* sum) {
    std::uint8_t* pixel = out_.pixels.data() + out_.RowBytes() * y;
    for (std::uint32_t x = 0; x < target_.width; ++x, sum += lanes_, pixel += channels_) {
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
}

Image Resampler::Finish() const { return out_; }

Image Resample(const Image& source, Size target) {
    Resampler resampler({source.width, source.height}, source.channels, target, BoxSteps::kNone);
    const std::size_t rowBytes = source.RowBytes();
    for (std::uint32_t y = 0; y < source.height; ++y) {
        resampler.PushRow(source.pixels.data() + rowBytes * y, source.bitDepth);
    }
    return resampler.Finish();
}

}  // namespace img
