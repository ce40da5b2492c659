#include "app/img/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The Mitchell-Netravali kernel with B = C = 1/3 in its expanded form, written
// out separately from the code under test.
double expectedKernel(double x) {
    x = std::abs(x);
    if (x < 1) return 7.0 / 6 * x * x * x - 2 * x * x + 8.0 / 9;
    if (x < 2) return -7.0 / 18 * x * x * x + 2 * x * x - 10.0 / 3 * x + 16.0 / 9;
    return 0;
}

img::Image imageOf(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t bitDepth,
                   const std::vector<std::uint16_t>& pixel) {
    img::Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.bitDepth = bitDepth;
    image.pixels.resize(image.RowBytes() * height);
    const std::size_t sampleBytes = bitDepth / 8u;
    for (std::size_t i = 0; i < image.pixels.size() / sampleBytes; ++i) {
        const std::uint16_t value = pixel[i % channels];
        if (bitDepth == 8) {
            image.pixels[i] = static_cast<std::uint8_t>(value);
        } else {
            std::memcpy(image.pixels.data() + 2 * i, &value, 2);
        }
    }
    return image;
}

TEST(MitchellTaps, WeightsFormAPartitionOfOne) {
    const struct {
        std::string_view name;
        std::uint32_t source;
        std::uint32_t target;
    } cases[] = {
        {"halve", 800, 400}, {"odd factor", 1000, 333}, {"large factor", 16384, 400},
        {"to one", 5000, 1}, {"slight", 401, 400},      {"enlarge", 10, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const img::FilterTaps taps = img::MitchellTaps(c.source, c.target);
        ASSERT_EQ(taps.first.size(), c.target);
        for (std::uint32_t i = 0; i < c.target; ++i) {
            ASSERT_LE(taps.count[i], taps.stride);
            ASSERT_LE(std::uint64_t{taps.first[i]} + taps.count[i], c.source);
            const float* weights = taps.weights.data() + std::size_t{i} * taps.stride;
            EXPECT_NEAR(std::accumulate(weights, weights + taps.count[i], 0.0), 1.0, 1e-5) << i;
        }
    }
}

TEST(MitchellTaps, SupportGrowsWithTheReductionFactor) {
    // Away from the edges an output sample draws on four source samples per
    // unit of reduction: the kernel's radius 2, scaled.
    const struct {
        std::uint32_t source;
        std::uint32_t target;
        std::uint32_t taps;
    } cases[] = {
        {800, 400, 8},
        {1600, 400, 16},
        {4000, 400, 40},
        {400, 400, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " to " + std::to_string(c.target));
        const img::FilterTaps taps = img::MitchellTaps(c.source, c.target);
        EXPECT_EQ(taps.count[c.target / 2], c.taps);
    }
}

TEST(MitchellTaps, HalvingUsesTheKernelAtHalfSpacing) {
    const img::FilterTaps taps = img::MitchellTaps(200, 100);
    const std::uint32_t i = 50;
    // Output 50 is centred at source position 101.0; sources 97..104 lie at
    // distances -3.5..3.5, which the kernel sees halved. At half spacing the
    // kernel's samples add up to 2, so each weight is half the kernel value.
    ASSERT_EQ(taps.first[i], 97u);
    ASSERT_EQ(taps.count[i], 8u);
    for (std::uint32_t k = 0; k < 8; ++k) {
        const double distance = (97.0 + k + 0.5 - 101.0) / 2;
        EXPECT_NEAR(taps.weights[i * taps.stride + k], expectedKernel(distance) / 2, 1e-6) << k;
    }
}

TEST(Resample, FlatImageStaysFlat) {
    const struct {
        std::string_view name;
        img::Image image;
        std::vector<std::uint8_t> want;
    } cases[] = {
        {"grey", imageOf(300, 200, 1, 8, {99}), {99}},
        {"grey + alpha", imageOf(300, 200, 2, 8, {99, 17}), {99, 17}},
        {"rgb", imageOf(300, 200, 3, 8, {1, 128, 254}), {1, 128, 254}},
        {"rgba", imageOf(300, 200, 4, 8, {200, 10, 60, 128}), {200, 10, 60, 128}},
        {"rgb 16 bit", imageOf(300, 200, 3, 16, {0, 32896, 65535}), {0, 128, 255}},
        {"rgba 16 bit", imageOf(300, 200, 4, 16, {65535, 257, 0, 65535}), {255, 1, 0, 255}},
        {"fully transparent", imageOf(300, 200, 4, 8, {200, 10, 60, 0}), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const img::Image out = img::Resample(c.image, {77, 51});
        ASSERT_EQ(out.width, 77u);
        ASSERT_EQ(out.height, 51u);
        ASSERT_EQ(out.channels, c.image.channels);
        ASSERT_EQ(out.bitDepth, 8);
        for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i], c.want[i % c.want.size()]) << i;
    }
}

// Fine stripes reduced by a factor that is not a whole number: a filter whose
// support does not grow with the factor samples them unevenly and leaves
// stripes (moiré); an area-correct one leaves even mid-grey.
TEST(Resample, FineDetailAveragesOutWithoutMoire) {
    img::Image stripes = imageOf(1000, 1000, 1, 8, {0});
    for (std::uint32_t y = 0; y < 1000; ++y) {
        for (std::uint32_t x = 0; x < 1000; ++x) stripes.pixels[y * 1000 + x] = (x + y) % 2 == 0 ? 255 : 0;
    }
    const img::Image out = img::Resample(stripes, {375, 375});
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        ASSERT_NEAR(out.pixels[i], 127.5, 4) << i % 375 << "," << i / 375;
    }
}

// The weights of one axis as the definition gives them: the kernel stretched
// by the reduction factor around each output sample's centre, cut at the
// edges and scaled to add up to one.
std::vector<std::vector<double>> definedWeights(std::uint32_t source, std::uint32_t target) {
    const double scale = static_cast<double>(source) / target;
    std::vector<std::vector<double>> weights(target, std::vector<double>(source, 0.0));
    for (std::uint32_t i = 0; i < target; ++i) {
        double total = 0;
        for (std::uint32_t j = 0; j < source; ++j) {
            weights[i][j] = expectedKernel((j + 0.5 - (i + 0.5) * scale) / scale);
            total += weights[i][j];
        }
        for (double& w : weights[i]) w /= total;
    }
    return weights;
}

TEST(Resample, MatchesTheFilterComputedDirectly) {
    const std::uint32_t width = 37;
    const std::uint32_t height = 23;
    img::Image image = imageOf(width, height, 4, 8, {0, 0, 0, 0});
    std::uint32_t seed = 12345;
    for (std::uint8_t& sample : image.pixels) {
        seed = seed * 1103515245u + 12345u;
        sample = static_cast<std::uint8_t>(seed >> 16);
    }
    const img::Size target{11, 7};
    const img::Image out = img::Resample(image, target);
    const auto across = definedWeights(width, target.width);
    const auto down = definedWeights(height, target.height);
    for (std::uint32_t y = 0; y < target.height; ++y) {
        for (std::uint32_t x = 0; x < target.width; ++x) {
            // Colour is weighted by coverage: sum(w * a * c) / sum(w * a).
            double sums[4] = {};
            for (std::uint32_t j = 0; j < height; ++j) {
                for (std::uint32_t i = 0; i < width; ++i) {
                    const std::uint8_t* p = image.pixels.data() + (j * width + i) * 4;
                    const double w = across[x][i] * down[y][j];
                    for (int c = 0; c < 3; ++c) sums[c] += w * p[3] * p[c];
                    sums[3] += w * p[3];
                }
            }
            const std::uint8_t* got = out.pixels.data() + (y * target.width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(got[c], std::clamp(sums[c] / sums[3], 0.0, 255.0), 1.0) << x << "," << y << " " << c;
            }
            EXPECT_NEAR(got[3], std::clamp(sums[3], 0.0, 255.0), 1.0) << x << "," << y;
        }
    }
}

// Faint pixels spread over their neighbours; where the coverage rounds to
// nothing the colour is dropped too, instead of being blown up from noise.
TEST(Resample, FullyTransparentOutputHasNoColour) {
    img::Image faint = imageOf(90, 90, 4, 8, {0, 0, 0, 0});
    for (std::size_t p = 0; p < 90 * 90; p += 7) {
        faint.pixels[4 * p] = 255;
        faint.pixels[4 * p + 1] = 255;
        faint.pixels[4 * p + 3] = 1;
    }
    const img::Image out = img::Resample(faint, {40, 40});
    int transparent = 0;
    for (std::size_t p = 0; p < 40 * 40; ++p) {
        if (out.pixels[4 * p + 3] != 0) continue;
        ++transparent;
        ASSERT_EQ(out.pixels[4 * p], 0) << p;
        ASSERT_EQ(out.pixels[4 * p + 1], 0) << p;
    }
    EXPECT_GT(transparent, 0);
}

TEST(Resample, SameSizeIsAnExactCopy) {
    img::Image image = imageOf(40, 30, 3, 8, {0, 0, 0});
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31);
    EXPECT_EQ(img::Resample(image, {40, 30}).pixels, image.pixels);
}

TEST(Resample, OneAxisAtATime) {
    // Columns of distinct values reduced only in height keep their values.
    img::Image columns = imageOf(5, 900, 1, 8, {0});
    for (std::uint32_t y = 0; y < 900; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) columns.pixels[y * 5 + x] = static_cast<std::uint8_t>(x * 60);
    }
    const img::Image out = img::Resample(columns, {5, 400});
    for (std::uint32_t y = 0; y < 400; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) ASSERT_EQ(out.pixels[y * 5 + x], x * 60) << x << "," << y;
    }
}

TEST(Resampler, MissingRowsLeaveItIncomplete) {
    img::Resampler resampler({10, 4}, 1, {5, 2});
    const std::vector<std::uint8_t> row(10, 50);
    for (int i = 0; i < 3; ++i) resampler.PushRow(row.data(), 8);
    EXPECT_FALSE(resampler.Complete());
    resampler.PushRow(row.data(), 8);
    EXPECT_TRUE(resampler.Complete());
    // A row too many is ignored.
    resampler.PushRow(row.data(), 8);
    EXPECT_EQ(resampler.Finish().pixels, std::vector<std::uint8_t>(10, 50));
}

}  // namespace
