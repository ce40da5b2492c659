/*
 * Averages the picture in blocks, then compares each block with its right and lower neighbours to
 * build a map of the smooth ones. The constructor does all of this once; RowWeights only spreads
 * one block row of the map over a row of pixels, so rows may be asked for in any order. The
 * function at the end turns the share of error found under such weights into decibels.
 */
#include "tools/pngquant-mod/banding_risk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace pngquant_mod {

namespace {

// Levels between neighbouring block means: a slope of half a level a pixel
// at most, where a palette's shades lie bands apart.
constexpr float kSmoothStep = 2;
// Variance inside a block (levels squared, channels averaged): a standard
// deviation of two levels; noisier blocks hide banding in their own grain.
constexpr float kQuietVariance = 4;

struct Block {
    std::array<float, 3> mean{};
    float variance = 0;
};

// Shows the pixel on mid-grey, so colours hidden under alpha 0 all come out as 128 and cannot
// differ. Value 200 at alpha 51 gives 200 * 0.2 + 128 * 0.8 = 142.4.
float shown(std::uint8_t value, std::uint8_t alpha) {
    const float opacity = static_cast<float>(alpha) / 255.0f;
    return static_cast<float>(value) * opacity + 128.0f * (1 - opacity);
}

// Takes the largest channel difference rather than the average, so that a jump in one channel is
// not diluted by two still ones.
float largestStep(const Block& first, const Block& second) {
    float step = 0;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        step = std::max(step, std::fabs(first.mean[channel] - second.mean[channel]));
    }
    return step;
}

Block blockAt(const RGBAImage& image, std::size_t bx, std::size_t by) {
    constexpr std::size_t kBlock = SmoothAreas::kBlock;
    std::array<float, 3> sum{};
    float squares = 0;
    for (std::size_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
        // The block must lie wholly inside the image; the constructor's block counts are rounded
        // down to ensure it.
        const std::uint8_t* pixel = image.pixels.data() + (y * image.width + bx * kBlock) * 4;
        for (std::size_t x = 0; x < kBlock; ++x, pixel += 4) {
            for (std::size_t channel = 0; channel < 3; ++channel) {
                const float value = shown(pixel[channel], pixel[3]);
                sum[channel] += value;
                squares += value * value;
            }
        }
    }
    Block block;
    constexpr float kPixels = kBlock * kBlock;
    float meanSquares = 0;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        block.mean[channel] = sum[channel] / kPixels;
        meanSquares += block.mean[channel] * block.mean[channel];
    }
    // Mean of squares less square of means, averaged over the channels; float rounding can take it
    // just below 0, hence the max. Pixels half 100 and half 104 in every channel have variance 4,
    // which still counts as quiet.
    block.variance = std::max(0.0f, (squares / kPixels - meanSquares) / 3);
    return block;
}

}  // namespace

SmoothAreas::SmoothAreas(const RGBAImage& image)
    : width_(image.width), across_(image.width / kBlock), down_(image.height / kBlock) {
    // smooth_ stays empty here, so RowWeights has to ask Judged() before it indexes the map.
    if (!Judged()) return;
    std::vector<Block> blocks(across_ * down_);
    for (std::size_t by = 0; by < down_; ++by) {
        for (std::size_t bx = 0; bx < across_; ++bx) blocks[by * across_ + bx] = blockAt(image, bx, by);
    }
    // A flat block is left out: a palette holds its one colour.
    smooth_.assign(across_ * down_, 0);
    for (std::size_t by = 0; by + 1 < down_; ++by) {
        for (std::size_t bx = 0; bx + 1 < across_; ++bx) {
            const Block& block = blocks[by * across_ + bx];
            const float step = std::max(largestStep(block, blocks[by * across_ + bx + 1]),
                                        largestStep(block, blocks[(by + 1) * across_ + bx]));
            // An even block beside one a level away is not flat, since step is then 1: slow
            // gradients are made of such blocks.
            const bool flat = step == 0 && block.variance == 0;
            smooth_[by * across_ + bx] = !flat && step <= kSmoothStep && block.variance <= kQuietVariance;
        }
    }
}

void SmoothAreas::RowWeights(std::size_t y, std::vector<float>& weights) const {
    weights.assign(width_, Judged() ? 0.0f : 1.0f);
    const std::size_t by = y / kBlock;
    // With height 10 there are two block rows, so rows 8 and 9 fall in block row 2 and keep their
    // zeros.
    if (!Judged() || by >= down_) return;
    for (std::size_t bx = 0; bx < across_; ++bx) {
        if (smooth_[by * across_ + bx])
            std::fill_n(weights.begin() + static_cast<std::ptrdiff_t>(bx * kBlock), kBlock, 1.0f);
    }
}

double BandingBoundDb(double smoothErrorShare) {
    if (smoothErrorShare <= 0) return 0;
    if (smoothErrorShare >= 1) return std::numeric_limits<double>::infinity();
    // A share of 0.5 leaves half the error, a gain of about 3.01 dB. A share of 1 would leave
    // none, and is answered above with infinity.
    return -10 * std::log10(1 - smoothErrorShare);
}

}  // namespace pngquant_mod
