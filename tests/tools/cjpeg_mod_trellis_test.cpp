// cjpeg-mod's own quantisation path: the block sampler, the DCT, the Huffman
// code lengths that rate the symbols, and the trellis, checked against
// definitions and brute force written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

#include "tools/cjpeg-mod/block_sampler.hpp"
#include "tools/cjpeg-mod/forward_dct.hpp"
#include "tools/cjpeg-mod/huffman_lengths.hpp"
#include "tools/cjpeg-mod/trellis.hpp"

namespace {

using Coefficients = std::array<float, 64>;
using Levels = std::array<std::int16_t, 64>;

// ---- An independent account of what a block costs ------------------------------------

// The zig-zag order as the JPEG standard draws it: anti-diagonals, walked
// upwards on even ones and downwards on odd ones.
std::array<int, 64> zigzagByDiagonals() {
    // Example: diagonal 1 is odd, so the row grows with i and gives indices 1 and 8. Diagonal 2 is
    // even, so the row shrinks and gives 16, 9 and 2.
    std::array<int, 64> order{};
    std::size_t at = 0;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        for (int i = 0; i < 8; ++i) {
            const int row = diagonal % 2 == 0 ? diagonal - i : i;
            const int column = diagonal - row;
            // Each diagonal is walked with eight candidates, though only the middle one holds
            // eight positions. Skipping those outside the block leaves exactly 64, so `at` never
            // runs past the array.
            if (row >= 0 && row < 8 && column >= 0 && column < 8) order[at++] = row * 8 + column;
        }
    }
    return order;
}

// The JPEG size category: the bit length of the magnitude, whatever the sign. 0 gives 0, -1 gives
// 1, -6 gives 3 and 1023 gives 10. It is also the number of extra bits that follow the code.
int magnitudeBits(int level) {
    int bits = 0;
    for (int magnitude = std::abs(level); magnitude > 0; magnitude >>= 1) ++bits;
    return bits;
}

// Baseline AC coding of the levels, symbol by symbol.
double acBits(const Levels& levels, const cjpeg::AcRates& rates) {
    const auto order = zigzagByDiagonals();
    double bits = 0;
    int run = 0;
    for (std::size_t k = 1; k < 64; ++k) {
        const int level = levels[static_cast<std::size_t>(order[k])];
        if (level == 0) {
            ++run;
            continue;
        }
        // A symbol has four bits for the run, so longer runs first spend 0xF0 symbols worth 16
        // zeros each. A run of 20 costs one 0xF0 and leaves 4; a run of 16 costs one and leaves 0.
        for (; run > 15; run -= 16) bits += rates.codeBits[0xF0];
        const int size = magnitudeBits(level);
        // The code is priced by its rate and the extra bits at one each. Run 4 with level -1 is
        // symbol 0x41 plus one bit.
        bits += rates.codeBits[static_cast<std::size_t>(run << 4 | size)] + size;
        run = 0;
    }
    // Zeros are left over only when the last position holds no level; then one end-of-block symbol
    // covers them all. The 0xF0 symbols are charged only ahead of a nonzero level, so an all-zero
    // block pays for 0x00 alone.
    if (run > 0) bits += rates.codeBits[0x00];
    return bits;
}

// Progressive AC coding of the levels, band by band: each band's symbols at
// its own rates, then its end: nothing after a level at its last position,
// endBits after an earlier last level, emptyBits when it holds none.
double bandBits(const Levels& levels, const cjpeg::TrellisCosts& costs) {
    // No bands means one scan over all AC positions at the shared rates; with bands, costs.rates
    // is not read here and each band brings its own table.
    if (costs.bandCount == 0) return acBits(levels, *costs.rates);
    const auto order = zigzagByDiagonals();
    double bits = 0;
    for (int b = 0; b < costs.bandCount; ++b) {
        const cjpeg::BandEnd& band = costs.bands[static_cast<std::size_t>(b)];
        // Zero can stand for "no level found" because the bands used here start at position 1 or
        // later.
        int lastLevel = 0;
        for (int k = band.first; k <= band.last; ++k) {
            if (levels[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] != 0) lastLevel = k;
        }
        if (lastLevel == 0) {
            bits += band.emptyBits;
            continue;
        }
        // The run starts afresh in each band: zeros that close one band are covered by its end and
        // do not lengthen the first run of the next.
        int run = 0;
        // Stopping at the last level keeps trailing zeros out of the runs; they are paid for by
        // endBits below.
        for (int k = band.first; k <= lastLevel; ++k) {
            const int level = levels[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
            if (level == 0) {
                ++run;
                continue;
            }
            for (; run > 15; run -= 16) bits += band.rates->codeBits[0xF0];
            const int size = magnitudeBits(level);
            bits += band.rates->codeBits[static_cast<std::size_t>(run << 4 | size)] + size;
            run = 0;
        }
        if (lastLevel < band.last) bits += band.endBits;
    }
    return bits;
}

// The measure both the trellis and brute force are judged by: weighted squared error plus lambda
// times the bits. DC is left out of the error, the energy and the bits, so a change to levels[0]
// does not alter the result.
double blockCost(const Coefficients& coefficients, const Coefficients& steps, const cjpeg::TrellisCosts& costs,
                 const Levels& levels) {
    double distortion = 0;
    double acEnergy = 0;
    for (std::size_t i = 1; i < 64; ++i) {
        // The error is taken against the dequantised value. With weights of 1/step², as
        // stepWeighted sets them, an error of half a step adds 0.25 at any position.
        const double error = coefficients[i] - levels[i] * steps[i];
        distortion += costs.weights[i] * error * error;
        acEnergy += static_cast<double>(coefficients[i]) * coefficients[i];
    }
    // A busy block's bits are dearer in proportion to its mean AC energy.
    const double busyness = costs.busyEnergy > 0 ? 1 + acEnergy / 63 / costs.busyEnergy : 1;
    // The busyness comes from the unquantised coefficients, so it is the same for every choice of
    // levels in one block. It shifts the balance between error and bits but keeps candidates
    // comparable.
    return distortion + costs.lambda * busyness * bandBits(levels, costs);
}

// Rates where short runs and small sizes are cheap, roughly as in photos.
cjpeg::AcRates photoLikeRates() {
    // All symbols start at 16 bits, which leaves those outside the loops dear but finite. Inside
    // them run 0 with size 1 costs 3 bits and run 3 with size 2 costs 7, while run 15 with size 10
    // is capped at 16.
    cjpeg::AcRates rates{};
    rates.codeBits.fill(16);
    rates.codeBits[0x00] = 2;
    rates.codeBits[0xF0] = 11;
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) {
            rates.codeBits[static_cast<std::size_t>(run << 4 | size)] =
                static_cast<float>(std::min(2 + run + size, 16));
        }
    }
    return rates;
}

// A photo-like block: large low frequencies, decaying towards high ones.
Coefficients randomCoefficients(std::mt19937& random, float scale) {
    // The spread falls with 1 + u + v: DC has a standard deviation of `scale`, its two neighbours
    // half of that, and the last coefficient a fifteenth.
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Coefficients coefficients{};
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u)
            coefficients[static_cast<std::size_t>(v * 8 + u)] = normal(random) * scale / (1 + u + v);
    }
    return coefficients;
}

// Steps grow with the squared frequency: 10 at DC, 13 at indices 1 and 8, and 304 at the far
// corner. High frequencies therefore mostly round to zero, which helps keep brute force feasible.
Coefficients robidouxLikeSteps() {
    Coefficients steps{};
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u)
            steps[static_cast<std::size_t>(v * 8 + u)] = 10.0f + 3.0f * static_cast<float>(u * u + v * v);
    }
    return steps;
}

// Weighting by 1/step² measures error in steps, so one lambda means the same trade at every
// position. The result keeps a pointer to `rates`, so the caller's table must outlive it. A
// busyEnergy of zero leaves the bits unscaled.
cjpeg::TrellisCosts stepWeighted(const Coefficients& steps, float lambda, const cjpeg::AcRates& rates) {
    cjpeg::TrellisCosts costs{{}, lambda, &rates, 0.0f};
    for (std::size_t i = 0; i < 64; ++i) costs.weights[i] = 1.0f / (steps[i] * steps[i]);
    return costs;
}

Levels trellisLevels(const Coefficients& coefficients, const Coefficients& steps, const cjpeg::TrellisCosts& costs) {
    Levels levels{};
    cjpeg::QuantiseTrellis(coefficients, steps, costs, levels);
    return levels;
}

Levels roundedLevels(const Coefficients& coefficients, const Coefficients& steps) {
    Levels levels{};
    cjpeg::QuantiseRounded(coefficients, steps, levels);
    return levels;
}

// ---- Zig-zag and DCT ---------------------------------------------------------------------

TEST(CjpegTrellis, ZigzagFollowsTheAntiDiagonals) { EXPECT_EQ(cjpeg::kZigzagOrder, zigzagByDiagonals()); }

// Compares the transform with the plain double sum over all 64 samples for each coefficient, which
// is slow but has no shortcuts in common with a fast DCT.
TEST(ForwardDct, MatchesTheDefinition) {
    const auto cosine = [](int frequency, int position) {
        return std::cos((2 * position + 1) * frequency * std::numbers::pi / 16);
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-128.0f, 127.0f);
    std::array<float, 64> samples{};
    for (float& s : samples) s = sample(random);
    const auto coefficients = cjpeg::ForwardDct(samples);
    double energyIn = 0;
    double energyOut = 0;
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x)
                    sum += samples[static_cast<std::size_t>(y * 8 + x)] * cosine(u, x) * cosine(v, y);
            }
            // The factor is 1/4, with a further 1/√2 for each zero frequency. DC is thus the sum
            // divided by 8: a flat block of 40 gives 64 * 40 / 8 = 320.
            const double scale =
                (u == 0 ? std::numbers::sqrt2 / 2 : 1.0) * (v == 0 ? std::numbers::sqrt2 / 2 : 1.0) / 4;
            SCOPED_TRACE(v * 8 + u);
            EXPECT_NEAR(coefficients[static_cast<std::size_t>(v * 8 + u)], scale * sum, 1e-3);
            // Here v and u merely visit the 64 array entries, as samples and coefficients share a
            // size. Both energies are complete only after the loops.
            energyIn += samples[static_cast<std::size_t>(v * 8 + u)] * samples[static_cast<std::size_t>(v * 8 + u)];
            energyOut +=
                coefficients[static_cast<std::size_t>(v * 8 + u)] * coefficients[static_cast<std::size_t>(v * 8 + u)];
        }
    }
    // Orthonormal: the squared error is the same in pixels and coefficients.
    EXPECT_NEAR(energyOut, energyIn, energyIn * 1e-5);
}

TEST(ForwardDct, PutsHorizontalFrequencyAcrossAndVerticalDown) {
    const struct {
        std::string_view name;
        std::function<float(int x, int y)> pattern;
        // The index of the expected largest coefficient, row by row: 7 is the top right and 56 the
        // bottom left. A transposed transform would swap these two cases.
        std::size_t peak;
    } cases[] = {
        {"flat", [](int, int) { return 40.0f; }, 0},
        {"stripes across", [](int x, int) { return x % 2 == 0 ? 50.0f : -50.0f; }, 7},
        {"stripes down", [](int, int y) { return y % 2 == 0 ? 50.0f : -50.0f; }, 56},
        {"ramp across", [](int x, int) { return 10.0f * (static_cast<float>(x) - 3.5f); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<float, 64> samples{};
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) samples[static_cast<std::size_t>(y * 8 + x)] = c.pattern(x, y);
        }
        const auto coefficients = cjpeg::ForwardDct(samples);
        // Magnitudes are compared because the peak may be negative: the rising ramp gives a
        // negative coefficient at index 1.
        const auto largest = std::max_element(coefficients.begin(), coefficients.end(),
                                              [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(static_cast<std::size_t>(largest - coefficients.begin()), c.peak);
    }
}

// ---- Huffman code lengths ------------------------------------------------------------------

TEST(HuffmanCodeLengths, GiveACompleteLimitedCodeWithoutTheAllOnesWord) {
    // The cases run from the smallest alphabet to all 256 symbols, with Fibonacci counts as the
    // classic worst case for code depth.
    const struct {
        std::string_view name;
        std::function<std::uint64_t(int symbol)> count;
    } cases[] = {
        {"one symbol", [](int s) { return s == 0x11 ? 500u : 0u; }},
        {"two symbols", [](int s) { return s == 1 || s == 2 ? 10u : 0u; }},
        {"all equal", [](int) { return 3u; }},
        // Unlimited, these would need codes of 39 bits.
        {"Fibonacci counts",
         [](int s) {
             std::uint64_t a = 1;
             std::uint64_t b = 1;
             for (int i = 0; i < s; ++i) {
                 const std::uint64_t next = a + b;
                 a = b;
                 b = next;
             }
             // For larger symbols the sums above wrap, which is well defined for unsigned
             // integers, and the result is thrown away here in favour of zero.
             return s < 40 ? a : 0;
         }},
        {"photo-like",
         [](int s) { return std::uint64_t{1} << (s % 16 == 0 ? 20 : std::max(0, 18 - s % 16 - s / 16)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint64_t, 256> counts{};
        for (int s = 0; s < 256; ++s) counts[static_cast<std::size_t>(s)] = c.count(s);
        const auto lengths = cjpeg::HuffmanCodeLengths(counts);
        double kraft = 0;
        for (int s = 0; s < 256; ++s) {
            const auto at = static_cast<std::size_t>(s);
            // A symbol has a code exactly when it occurs. A missing length would leave it
            // uncodable, and a needless one would waste code space.
            EXPECT_EQ(lengths[at] > 0, counts[at] > 0) << s;
            EXPECT_LE(lengths[at], 16) << s;
            // Each code of length n takes up 2^-n of the code space. The sum is exact in a double,
            // since every term is a power of two no smaller than 2^-16.
            if (lengths[at] > 0) kraft += std::ldexp(1.0, -lengths[at]);
            for (std::size_t other = 0; other < 256; ++other) {
                // A commoner symbol must not have a longer code than a rarer one. Equal counts are
                // left out, as either of them may take the longer code.
                if (counts[at] > counts[other] && counts[other] > 0) {
                    EXPECT_LE(lengths[at], lengths[other]) << s << " " << other;
                }
            }
        }
        // Room for exactly one more code of the longest length: the all-ones one.
        const int longest = *std::max_element(lengths.begin(), lengths.end());
        // Example: lengths 1, 2, 3 and 4 fill 15/16 of the space, and the reserved word of length
        // 4 takes the last 1/16. A lone symbol of length 1 leaves the other half free.
        EXPECT_DOUBLE_EQ(kraft + std::ldexp(1.0, -longest), 1.0);
    }
}

TEST(HuffmanCodeLengths, AreOptimalForSmallAlphabets) {
    // Known optimal lengths once the reserved word (one count) joins in.
    std::array<std::uint64_t, 256> counts{};
    // With the reserved count the merges are 1 + 10 = 11, 11 + 20 = 31, 31 + 30 = 61 and 61 + 40 =
    // 101, which puts the symbols at depths 1, 2, 3 and 4. Without it the last two would both get
    // 3 bits.
    counts[0] = 40;
    counts[1] = 30;
    counts[2] = 20;
    counts[3] = 10;
    const auto lengths = cjpeg::HuffmanCodeLengths(counts);
    EXPECT_EQ((std::array{lengths[0], lengths[1], lengths[2], lengths[3]}), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// ---- Symbols and rounding -------------------------------------------------------------------

TEST(CountAcSymbols, CountsRunsSizesZeroRunsAndTheEnd) {
    const auto order = zigzagByDiagonals();
    const struct {
        std::string_view name;
        // Zig-zag position and level.
        std::vector<std::pair<int, int>> levels;
        // Symbols as run << 4 | size, with their counts. For the last coefficient 62 zeros come
        // first: three 0xF0 take 48 and leave 14, and -1023 has size 10, hence 0xEA.
        std::vector<std::pair<int, int>> symbols;
    } cases[] = {
        {"all zero", {}, {{0x00, 1}}},
        {"DC only", {{0, 99}}, {{0x00, 1}}},
        {"first AC of size 2", {{1, 3}}, {{0x02, 1}, {0x00, 1}}},
        {"run of 20 then -1", {{21, -1}}, {{0xF0, 1}, {0x41, 1}, {0x00, 1}}},
        {"run of 16 exactly", {{17, 1}}, {{0xF0, 1}, {0x01, 1}, {0x00, 1}}},
        {"last coefficient: no end of block", {{63, -1023}}, {{0xF0, 3}, {0xEA, 1}}},
        {"two levels", {{2, 1}, {5, -6}}, {{0x11, 1}, {0x23, 1}, {0x00, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Levels block{};
        for (const auto& [position, level] : c.levels)
            block[static_cast<std::size_t>(order[static_cast<std::size_t>(position)])] =
                static_cast<std::int16_t>(level);
        cjpeg::AcCounts counts{};
        cjpeg::CountAcSymbols(block, counts);
        cjpeg::AcCounts expected{};
        for (const auto& [symbol, count] : c.symbols)
            expected[static_cast<std::size_t>(symbol)] = static_cast<std::uint64_t>(count);
        // The whole table is compared, so a symbol that is counted but not listed fails as well.
        EXPECT_EQ(counts, expected);
    }
}

TEST(QuantiseRounded, RoundsHalvesAwayFromZeroWithinCodableLevels) {
    const struct {
        float coefficient;
        float step;
        // DC may reach 2047 in magnitude but AC only 1023, the largest value of size 10. The same
        // coefficient can therefore give two different levels: 1500 stays 1500 as DC and becomes
        // 1023 as AC.
        int dcLevel;
        int acLevel;
    } cases[] = {
        {0.0f, 10.0f, 0, 0},     {4.9f, 10.0f, 0, 0},  {5.0f, 10.0f, 1, 1},         {-5.0f, 10.0f, -1, -1},
        {-14.9f, 10.0f, -1, -1}, {25.0f, 10.0f, 3, 3}, {1500.0f, 1.0f, 1500, 1023}, {-3000.0f, 1.0f, -2047, -1023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coefficient);
        Coefficients coefficients{};
        coefficients[0] = c.coefficient;
        // Index 9 is row 1, column 1, standing for the AC positions.
        coefficients[9] = c.coefficient;
        Coefficients steps{};
        steps.fill(c.step);
        const Levels levels = roundedLevels(coefficients, steps);
        EXPECT_EQ(levels[0], c.dcLevel);
        EXPECT_EQ(levels[9], c.acLevel);
    }
}

// ---- The trellis ------------------------------------------------------------------------------

TEST(QuantiseTrellis, RoundsWhenBitsCostNothingAndZeroesWhenTheyCostEverything) {
    // The two extremes of lambda have answers known without a search. At 0 only the error counts,
    // so the nearest level wins everywhere; at 1e9 no gain in error can pay for a single bit.
    const cjpeg::AcRates rates = photoLikeRates();
    const Coefficients steps = robidouxLikeSteps();
    std::mt19937 random(11);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const Coefficients coefficients = randomCoefficients(random, 300.0f);
        EXPECT_EQ(trellisLevels(coefficients, steps, stepWeighted(steps, 0.0f, rates)),
                  roundedLevels(coefficients, steps));
        // The DC level survives even the huge lambda, because the trellis is expected to round it
        // and decide on AC alone.
        Levels dcOnly{};
        dcOnly[0] = roundedLevels(coefficients, steps)[0];
        EXPECT_EQ(trellisLevels(coefficients, steps, stepWeighted(steps, 1e9f, rates)), dcOnly);
    }
}

// Every choice of levels between 0 and the rounded one, tried in turn.
double cheapestByBruteForce(const Coefficients& coefficients, const Coefficients& steps,
                            const cjpeg::TrellisCosts& costs) {
    // Only positions with a nonzero rounded level are varied; the others stay at zero. DC is fixed
    // at its rounded level and does not affect the cost.
    const Levels top = roundedLevels(coefficients, steps);
    std::vector<std::size_t> free;
    for (std::size_t i = 1; i < 64; ++i) {
        if (top[i] != 0) free.push_back(i);
    }
    Levels levels{};
    levels[0] = top[0];
    double best = blockCost(coefficients, steps, costs, levels);
    // Each call settles one position and recurses for the rest; the cost is taken only once all
    // are set. It is a std::function so that the lambda can call itself by name.
    const std::function<void(std::size_t)> tryFrom = [&](std::size_t index) {
        if (index == free.size()) {
            best = std::min(best, blockCost(coefficients, steps, costs, levels));
            return;
        }
        const std::size_t at = free[index];
        const int sign = top[at] < 0 ? -1 : 1;
        // Magnitudes keep the sign of the rounded level. Top levels 2 and -1 give 3 * 2 = 6
        // combinations.
        for (int magnitude = 0; magnitude <= std::abs(top[at]); ++magnitude) {
            levels[at] = static_cast<std::int16_t>(sign * magnitude);
            tryFrom(index + 1);
        }
        levels[at] = 0;
    };
    tryFrom(0);
    return best;
}

// Few enough choices below the rounded levels for brute force, and more than
// a handful, so that the trellis has something to choose.
bool worthBruteForce(const Levels& top) {
    double combinations = 1;
    // The product is the number of leaves cheapestByBruteForce will visit: levels 3, 1 and 1 give
    // 4 * 2 * 2 = 16. A double holds it without overflow even for a block full of large levels.
    for (std::size_t i = 1; i < 64; ++i) combinations *= 1 + std::abs(top[i]);
    return combinations >= 4 && combinations <= 20000;
}

TEST(QuantiseTrellis, FindsTheCheapestLevels) {
    const cjpeg::AcRates rates = photoLikeRates();
    const Coefficients steps = robidouxLikeSteps();
    std::mt19937 random(5);
    int compared = 0;
    // Unsuitable blocks are skipped without being counted, so the cap on trials is what guarantees
    // that the loop ends.
    for (int trial = 0; compared < 150 && trial < 5000; ++trial) {
        const Coefficients coefficients = randomCoefficients(random, 90.0f);
        const Levels top = roundedLevels(coefficients, steps);
        if (!worthBruteForce(top)) continue;
        ++compared;
        for (const float lambda : {0.05f, 0.12f, 0.4f, 2.0f}) {
            // Zero prices the bits of every block alike; 400 makes them dearer with the block's
            // energy, and brute force uses the same costs.
            for (const float busyEnergy : {0.0f, 400.0f}) {
                SCOPED_TRACE(::testing::Message()
                             << "trial " << trial << " lambda " << lambda << " busy energy " << busyEnergy);
                cjpeg::TrellisCosts costs = stepWeighted(steps, lambda, rates);
                costs.busyEnergy = busyEnergy;
                const Levels chosen = trellisLevels(coefficients, steps, costs);
                EXPECT_EQ(chosen[0], top[0]);
                // Costs are compared, not levels, since different choices may cost the same. The
                // tolerance allows for rounding in the arithmetic.
                EXPECT_NEAR(blockCost(coefficients, steps, costs, chosen),
                            cheapestByBruteForce(coefficients, steps, costs), 1e-3);
            }
        }
    }
    // Without this check, a change to the generator or the limits could leave few or no blocks
    // compared and the test would still pass.
    EXPECT_EQ(compared, 150);
}

// Rates for a band of its own: dearer long runs than photoLikeRates, so that
// the bands' tables differ.
cjpeg::AcRates bandRates(int runWeight) {
    // Symbol 0x00 keeps the filler of 16, but bandBits does not read it from a band's table: ends
    // are priced by endBits and emptyBits. With a weight of 2, run 3 and size 2 cost 1 + 6 + 2 = 9
    // bits, against 7 in photoLikeRates.
    cjpeg::AcRates rates{};
    rates.codeBits.fill(16);
    rates.codeBits[0xF0] = 9;
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) {
            rates.codeBits[static_cast<std::size_t>(run << 4 | size)] =
                static_cast<float>(std::min(1 + runWeight * run + size, 16));
        }
    }
    return rates;
}

TEST(QuantiseTrellis, FindsTheCheapestLevelsWhenBandsEndInRunsOfBlocks) {
    // The layouts hold pointers to these three tables, so the tables must stay alive for as long
    // as the layouts are used.
    const cjpeg::AcRates low = bandRates(1);
    const cjpeg::AcRates middle = photoLikeRates();
    const cjpeg::AcRates high = bandRates(2);
    struct Layout {
        const char* name;
        // The bands of a layout cover positions 1 to 63 without gap or overlap. bandBits would
        // charge nothing for a level between bands, and twice for one in two of them.
        std::vector<cjpeg::BandEnd> bands;
    };
    // endBits and emptyBits as a block meets them: an empty band that joins
    // an open run is free, one that opens a run costs what ending early does.
    const std::vector<Layout> layouts = {
        {"two bands, runs open", {{1, 2, &low, 5.0f, 0.0f}, {3, 63, &high, 6.5f, 0.0f}}},
        {"two bands, no run open", {{1, 5, &low, 4.0f, 4.0f}, {6, 63, &middle, 7.0f, 7.0f}}},
        {"three bands, mixed", {{1, 2, &middle, 3.0f, 0.0f}, {3, 5, &low, 8.0f, 8.0f}, {6, 63, &high, 2.5f, 0.0f}}},
        {"one band, dear ends", {{1, 63, &middle, 12.0f, 0.0f}}},
    };
    // In the layout with dear ends, a lone level of 1 at position 1 costs 4 bits plus 12 for the
    // end, while an empty band is free. Emptying a band must therefore be weighed as a whole, not
    // level by level.
    const Coefficients steps = robidouxLikeSteps();
    std::mt19937 random(17);
    int compared = 0;
    for (int trial = 0; compared < 120 && trial < 5000; ++trial) {
        const Coefficients coefficients = randomCoefficients(random, 90.0f);
        const Levels top = roundedLevels(coefficients, steps);
        if (!worthBruteForce(top)) continue;
        ++compared;
        for (const Layout& layout : layouts) {
            for (const float lambda : {0.05f, 0.4f, 2.0f}) {
                SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << layout.name << ", lambda " << lambda);
                cjpeg::TrellisCosts costs = stepWeighted(steps, lambda, middle);
                std::copy(layout.bands.begin(), layout.bands.end(), costs.bands.begin());
                // bandBits reads only the first bandCount entries and falls back to costs.rates at
                // zero, so the count has to be set along with the copied bands.
                costs.bandCount = static_cast<int>(layout.bands.size());
                const Levels chosen = trellisLevels(coefficients, steps, costs);
                EXPECT_EQ(chosen[0], top[0]);
                EXPECT_NEAR(blockCost(coefficients, steps, costs, chosen),
                            cheapestByBruteForce(coefficients, steps, costs), 1e-3);
            }
        }
    }
    EXPECT_EQ(compared, 120);
}

TEST(QuantiseTrellis, BusyBlocksGiveUpDetailThatFlatOnesKeep) {
    const cjpeg::AcRates rates = photoLikeRates();
    const Coefficients steps = robidouxLikeSteps();
    // A small coefficient, worth its bits at this lambda on its own...
    Coefficients flat{};
    // It rounds to 1. Keeping it lowers the error from 0.36 to 0.16, a gain of 0.20, for 4 bits
    // that cost 0.08 at lambda 0.02.
    flat[1] = 0.6f * steps[1];
    // ...and the same beside a strong edge, coded exactly at level 20.
    Coefficients busy = flat;
    // The edge alone has an energy of 260² = 67600. Once busyEnergy is 100 the bits cost nearly 12
    // times as much, about 0.235 each.
    busy[8] = 20 * steps[8];
    cjpeg::TrellisCosts costs = stepWeighted(steps, 0.02f, rates);
    // The control case, with busyEnergy still zero. Dropping the small level would save 4 bits but
    // lengthen the edge's run for 1 more, so 3 bits or 0.06 net, less than the 0.20 it gains.
    ASSERT_EQ(trellisLevels(busy, steps, costs)[1], 1) << "with every block's bits priced alike";
    costs.busyEnergy = 100;
    const Levels flatLevels = trellisLevels(flat, steps, costs);
    const Levels busyLevels = trellisLevels(busy, steps, costs);
    EXPECT_EQ(flatLevels[1], 1);
    // The same 3 bits now cost about 0.70, more than the 0.20 gained, so the level goes. The edge
    // stays at 20, because the next smaller size would mean an error of 5 steps.
    EXPECT_EQ(busyLevels[1], 0);
    EXPECT_EQ(busyLevels[8], 20);
}

TEST(QuantiseTrellis, NeverCostsMoreThanRoundingOnBusyBlocks) {
    const cjpeg::AcRates rates = photoLikeRates();
    const Coefficients steps = robidouxLikeSteps();
    std::mt19937 random(3);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        // Long runs of zeros and large levels: zero runs of 16 and size 10.
        Coefficients coefficients = randomCoefficients(random, 2000.0f);
        if (trial % 2 == 0) {
            // Clearing zig-zag positions 3 to 39 leaves at least 37 zeros in a row, so a level
            // beyond them needs two or more 0xF0 symbols first.
            for (std::size_t k = 3; k < 40; ++k) coefficients[static_cast<std::size_t>(cjpeg::kZigzagOrder[k])] = 0;
        }
        const cjpeg::TrellisCosts costs = stepWeighted(steps, 0.15f, rates);
        const Levels chosen = trellisLevels(coefficients, steps, costs);
        // These blocks have too many combinations for brute force. The rounded levels are one of
        // the choices open to the trellis, so they set an upper limit on its cost.
        EXPECT_LE(blockCost(coefficients, steps, costs, chosen),
                  blockCost(coefficients, steps, costs, roundedLevels(coefficients, steps)) + 1e-3);
        for (std::size_t i = 1; i < 64; ++i) {
            EXPECT_LE(std::abs(chosen[i]), std::abs(roundedLevels(coefficients, steps)[i]));
            EXPECT_LE(std::abs(chosen[i]), 1023);
        }
    }
}

// ---- The block sampler --------------------------------------------------------------------------

cjpeg::Picture pictureOf(JDIMENSION width, JDIMENSION height, int components,
                         const std::function<JSAMPLE(JDIMENSION x, JDIMENSION y, int component)>& value) {
    cjpeg::Picture picture(width, height, components);
    for (JDIMENSION y = 0; y < height; ++y) {
        for (JDIMENSION x = 0; x < width; ++x) {
            // Components are interleaved within a row: with three of them, component 1 of pixel 2
            // lies at index 7.
            for (int c = 0; c < components; ++c)
                picture.rows[y][x * static_cast<JDIMENSION>(components) + static_cast<JDIMENSION>(c)] = value(x, y, c);
        }
    }
    return picture;
}

// ---- The DC chain -------------------------------------------------------------------------

// What a chain of DC levels costs, counted here from the definition: each
// difference from the level before (the first from zero) costs its size
// category's code and as many extra bits as the category's number.
double chainCost(const std::vector<float>& coefficients, float step, float weight, float lambda,
                 const std::array<float, 12>& dcBits, const std::vector<int>& levels) {
    double cost = 0;
    int previous = 0;
    for (std::size_t b = 0; b < coefficients.size(); ++b) {
        const double error = coefficients[b] - levels[b] * step;
        int size = 0;
        // The category of the difference, not of the level: levels 5 then 7 differ by 5 and 2,
        // sizes 3 and 2. dcBits has 12 entries, so differences must stay below 2048 in magnitude.
        for (int magnitude = std::abs(levels[b] - previous); magnitude > 0; magnitude >>= 1) ++size;
        cost += weight * error * error + lambda * (dcBits[static_cast<std::size_t>(size)] + size);
        // Each level is the base for the next difference, so a choice changes the price of its
        // successor. That is why the chain has to be searched as a whole.
        previous = levels[b];
    }
    return cost;
}

TEST(QuantiseDcChain, FindsTheCheapestChainOfTheTwoNearestLevels) {
    const std::array<float, 12> dcBits = {2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> drift(-40.0f, 40.0f);
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE(trial);
        const float step = 12.0f + static_cast<float>(trial % 5);
        std::vector<float> coefficients;
        float value = drift(random) * 10;
        // A running sum, so neighbouring coefficients lie within 40 of each other, which is only a
        // few steps.
        for (int b = 0; b < 10; ++b) coefficients.push_back(value += drift(random));
        const float weight = 1.0f / (step * 60.0f);
        const float lambda = 0.002f * static_cast<float>(trial % 10);
        const std::vector<std::int16_t> chosen = cjpeg::QuantiseDcChain(coefficients, step, weight, lambda, dcBits);
        ASSERT_EQ(chosen.size(), coefficients.size());
        std::vector<int> levels(chosen.begin(), chosen.end());
        for (std::size_t b = 0; b < levels.size(); ++b) {
            const double scaled = coefficients[b] / step;
            // floor + 1 is used instead of ceil, so that there are still two candidates when a
            // coefficient is an exact multiple of the step.
            EXPECT_TRUE(levels[b] == std::floor(scaled) || levels[b] == std::floor(scaled) + 1) << b;
        }
        const double found = chainCost(coefficients, step, weight, lambda, dcBits, levels);
        double best = 1e300;
        // Bit b of `pick` selects the upper candidate for block b, so ten blocks give 1024 chains.
        for (unsigned pick = 0; pick < (1u << coefficients.size()); ++pick) {
            std::vector<int> tried;
            for (std::size_t b = 0; b < coefficients.size(); ++b) {
                tried.push_back(static_cast<int>(std::floor(coefficients[b] / step)) + static_cast<int>(pick >> b & 1));
            }
            best = std::min(best, chainCost(coefficients, step, weight, lambda, dcBits, tried));
        }
        EXPECT_NEAR(found, best, 1e-6 * (1 + best));
        // Every tenth trial has a lambda of zero; bits are then free and each level must simply be
        // the nearest one.
        if (lambda == 0) {
            for (std::size_t b = 0; b < levels.size(); ++b) {
                EXPECT_EQ(levels[b], static_cast<int>(std::lround(coefficients[b] / step))) << b;
            }
        }
    }
}

TEST(BlockSampler, TakesSamplesAsLibjpegPreparesThem) {
    // 10 x 9 pixels: the second block row and column lie mostly past the edge.
    const cjpeg::Picture grey =
        pictureOf(10, 9, 1, [](JDIMENSION x, JDIMENSION y, int) { return static_cast<JSAMPLE>(10 * x + y); });
    const cjpeg::ComponentSampling one[] = {{1, 1}};
    const cjpeg::BlockSampler sampler(grey, JCS_GRAYSCALE, JCS_GRAYSCALE, one);
    const auto first = sampler.Block(0, 0, 0);
    // Row 3, column 5, with 128 subtracted to centre the samples around zero, as the DCT expects:
    // 53 - 128 = -75.
    EXPECT_EQ(first[3 * 8 + 5], 10 * 5 + 3 - 128);
    const auto corner = sampler.Block(0, 1, 1);
    // Past the edges the last column (x = 9) and row (y = 8) repeat.
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 8; ++column) {
            SCOPED_TRACE(row * 8 + column);
            // Only pixel columns 8 and 9 exist in this block, so column 0 reads x = 8 and the
            // other seven read 9. All rows read y = 8.
            const int x = std::min(8 + column, 9);
            const int y = std::min(8 + row, 8);
            EXPECT_EQ(corner[static_cast<std::size_t>(row * 8 + column)], 10 * x + y - 128);
        }
    }
}

TEST(BlockSampler, AveragesDownToEachComponentsSampling) {
    const cjpeg::Picture picture = pictureOf(32, 32, 3, [](JDIMENSION x, JDIMENSION y, int c) {
        return static_cast<JSAMPLE>(c == 0 ? x * 4 + y : c == 1 ? (x % 2) * 100 : (y % 2) * 60 + x);
    });
    const struct {
        std::string_view name;
        cjpeg::ComponentSampling luma;
        // Cr at chroma sample (9, 1).
        float cr;
    } cases[] = {
        // A chroma sample covers 2 x 2 pixels: rows 2 and 3 average 30,
        // columns 18 and 19 average 18.5.
        {"4:2:0", {2, 2}, 30.0f + 18.5f},
        // 2 x 1 pixels: row 1 only.
        {"4:2:2", {2, 1}, 60.0f + 18.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cjpeg::ComponentSampling sampling[] = {c.luma, {1, 1}, {1, 1}};
        const cjpeg::BlockSampler sampler(picture, JCS_YCbCr, JCS_YCbCr, sampling);
        // Block takes the component, then the block row, then the block column. Row 1 and index 2
        // * 8 + 3 mean pixel (3, 10), which shows that luma is not averaged.
        EXPECT_EQ(sampler.Block(0, 1, 0)[2 * 8 + 3], 3 * 4 + 10 - 128);
        // Columns 20 and 21 hold 0 and 100.
        EXPECT_FLOAT_EQ(sampler.Block(1, 0, 1)[5 * 8 + 2], 50.0f - 128);
        // Block column 1 and index 1 * 8 + 1 mean chroma sample (9, 1). Its rows alternate between
        // 0 and 60, so the result tells whether one or two rows were averaged.
        EXPECT_FLOAT_EQ(sampler.Block(2, 0, 1)[1 * 8 + 1], c.cr - 128);
    }
}

TEST(BlockSampler, ConvertsRgbToJfifYCbCr) {
    const struct {
        std::string_view name;
        std::array<JSAMPLE, 3> rgb;
        // The expected values are fractional and reach 255.5, so the conversion must neither round
        // to whole samples nor clamp at 255.
        std::array<float, 3> ycbcr;
    } cases[] = {
        {"white", {255, 255, 255}, {255.0f, 128.0f, 128.0f}},
        {"black", {0, 0, 0}, {0.0f, 128.0f, 128.0f}},
        {"red", {255, 0, 0}, {76.245f, 84.972f, 255.5f}},
        {"blue", {0, 0, 255}, {29.07f, 255.5f, 107.265f}},
    };
    const cjpeg::ComponentSampling sampling[] = {{1, 1}, {1, 1}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cjpeg::Picture picture = pictureOf(
            8, 8, 3, [&](JDIMENSION, JDIMENSION, int component) { return c.rgb[static_cast<std::size_t>(component)]; });
        const cjpeg::BlockSampler sampler(picture, JCS_RGB, JCS_YCbCr, sampling);
        for (int component = 0; component < 3; ++component) {
            // The picture has a single colour, so any index in the block would do. Adding 128
            // undoes the centring, to compare with the usual YCbCr values.
            EXPECT_NEAR(sampler.Block(component, 0, 0)[27] + 128, c.ycbcr[static_cast<std::size_t>(component)], 0.01);
        }
    }
}

}  // namespace
