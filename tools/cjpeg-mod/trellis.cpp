/*
 * Turns DCT coefficients into quantised levels, either by plain rounding or by searching for the
 * least sum of weighted squared error and lambda times bits. Symbol counts taken from quantised
 * blocks become Huffman code lengths, and these price the choices of the search. AC levels are
 * chosen within a block, while DC levels are chosen along a chain of blocks because they are coded
 * as differences. Blocks are in natural order, runs are followed in zig-zag order, and no state is
 * kept between calls.
 */
#include "tools/cjpeg-mod/trellis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/cjpeg-mod/huffman_lengths.hpp"

namespace cjpeg {
namespace {

// Levels beyond these have no code in 8-bit JPEG.
constexpr int kMaxAcLevel = 1023;
constexpr int kMaxDcLevel = 2047;
// The size of kMaxAcLevel: 1023 takes 10 bits.
constexpr int kMaxAcSize = 10;

// The number of bits of a level's magnitude: its size category.
int sizeOf(int magnitude) {
    // Zero has size 0, 5 (binary 101) has size 3.
    int size = 0;
    while (magnitude > 0) {
        ++size;
        magnitude >>= 1;
    }
    return size;
}

// Drops the sign, which withSign puts back, and rounds halves up: 25 with step 10 gives 3. The
// step must be positive.
int roundedLevel(float coefficient, float step, int limit) {
    const int level = static_cast<int>(std::floor(std::fabs(coefficient) / step + 0.5f));
    return std::min(level, limit);
}

std::int16_t withSign(int magnitude, float coefficient) {
    return static_cast<std::int16_t>(coefficient < 0 ? -magnitude : magnitude);
}

}  // namespace

// Adds one to each symbol the search can ask for, so that a symbol absent from the counts still
// enters the Huffman construction and gets a price. The results cover code bits alone; the
// magnitude bits are added by the search.
AcRates RatesFromCounts(const AcCounts& counts) {
    AcCounts smoothed = counts;
    ++smoothed[kEndOfBlock];
    ++smoothed[kZeroRun];
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= kMaxAcSize; ++size) ++smoothed[static_cast<std::size_t>(run << 4 | size)];
    }
    const auto lengths = HuffmanCodeLengths(smoothed);
    AcRates rates{};
    for (std::size_t s = 0; s < lengths.size(); ++s) rates.codeBits[s] = lengths[s];
    return rates;
}

// Adds to counts, so calls accumulate over blocks. Eighteen zeros, a 5 and then zeros to the end
// count one kZeroRun, one symbol 0x23 (run 2, size 3) and one kEndOfBlock.
void CountAcSymbols(std::span<const std::int16_t, 64> block, AcCounts& counts) {
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int level = block[static_cast<std::size_t>(kZigzagOrder[static_cast<std::size_t>(k)])];
        if (level == 0) {
            ++run;
            continue;
        }
        // Long runs are split here, once a level follows them; trailing zeros cost just the end of
        // block.
        for (; run >= 16; run -= 16) ++counts[kZeroRun];
        ++counts[static_cast<std::size_t>(run << 4 | sizeOf(std::abs(level)))];
        run = 0;
    }
    // A level at position 63 leaves run at 0, and such a block has no end-of-block symbol.
    if (run > 0) ++counts[kEndOfBlock];
}

void QuantiseRounded(const std::array<float, 64>& coefficients, const std::array<float, 64>& steps,
                     std::span<std::int16_t, 64> block) {
    // DC is handled apart because its limit is higher than that of AC.
    block[0] = withSign(roundedLevel(coefficients[0], steps[0], kMaxDcLevel), coefficients[0]);
    for (std::size_t i = 1; i < 64; ++i) {
        block[i] = withSign(roundedLevel(coefficients[i], steps[i], kMaxAcLevel), coefficients[i]);
    }
}

// Finds a cheapest path through the nonzero levels of each band. A position's best cost is built
// from earlier states plus the error of the zeros between, the error of the level and the bits of
// its symbol. Bands must be in ascending order and adjoin, since each starts from the cost of the
// one before.
void QuantiseTrellis(const std::array<float, 64>& coefficients, const std::array<float, 64>& steps,
                     const TrellisCosts& costs, std::span<std::int16_t, 64> block) {
    // costs.rates must be set even when bands bring their own rates, because it is dereferenced
    // here.
    const AcRates& rates = *costs.rates;
    // DC is merely rounded: its bits depend on the neighbouring block, which QuantiseDcChain takes
    // into account.
    block[0] = withSign(roundedLevel(coefficients[0], steps[0], kMaxDcLevel), coefficients[0]);
    const float lambda = costs.lambda * BlockLambdaFactor(coefficients, costs.busyEnergy);

    std::array<BandEnd, kMaxBands> bands = costs.bands;
    int bandCount = costs.bandCount;
    // Without bands the block is searched as one scan over 1 to 63, paying for an end of block
    // whether it is empty or ends early.
    if (bandCount == 0) {
        bands[0] = {1, 63, costs.rates, rates.codeBits[kEndOfBlock], rates.codeBits[kEndOfBlock]};
        bandCount = 1;
    }

    // zeroed[k]: the distortion of setting zig-zag positions 1..k to zero.
    std::array<float, 64> zeroed{};
    // As prefix sums, these give the error of zeroing everything between positions p and k as
    // zeroed[k - 1] - zeroed[p], without another loop.
    for (int k = 1; k < 64; ++k) {
        const auto natural = static_cast<std::size_t>(kZigzagOrder[static_cast<std::size_t>(k)]);
        const float magnitude = std::fabs(coefficients[natural]);
        zeroed[static_cast<std::size_t>(k)] =
            zeroed[static_cast<std::size_t>(k - 1)] + costs.weights[natural] * magnitude * magnitude;
    }
    // A state is a position whose level is not zero, reached at the least
    // cost, or the start of a band (level 0, the position before its first):
    // the one that ends the band before, at the least cost of doing so.
    struct State {
        int position;
        float cost;
        int level;
        // Index into states, or -1 at the start of a band, which is where the walk back stops.
        int previous;
    };
    std::array<State, 64 + kMaxBands> states{};
    std::array<int, kMaxBands> bandEnd{};
    int stateCount = 0;
    float base = 0.0f;

    for (int b = 0; b < bandCount; ++b) {
        const BandEnd& band = bands[static_cast<std::size_t>(b)];
        const AcRates& bandRates = *band.rates;
        const int start = stateCount;
        states[static_cast<std::size_t>(stateCount++)] = {band.first - 1, base, 0, -1};
        for (int k = band.first; k <= band.last; ++k) {
            const auto natural = static_cast<std::size_t>(kZigzagOrder[static_cast<std::size_t>(k)]);
            const float magnitude = std::fabs(coefficients[natural]);
            const float step = steps[natural];
            const float weight = costs.weights[natural];
            const int rounded = roundedLevel(magnitude, step, kMaxAcLevel);
            // A coefficient that rounds to zero gets no state, so the search can lower levels but
            // does not raise a zero.
            if (rounded == 0) continue;

            State best{k, std::numeric_limits<float>::max(), 0, -1};
            // Within a size category the level nearest the coefficient wins, so
            // the candidates are the rounded level and the largest of each
            // smaller category.
            for (int size = sizeOf(rounded); size >= 1; --size) {
                // A rounded level of 6 has size 3, so the candidates are 6, 3 and 1. Zero needs no
                // candidate, since later states can skip this position.
                const int level = size == sizeOf(rounded) ? rounded : (1 << size) - 1;
                const float error = magnitude - static_cast<float>(level) * step;
                const float levelCost = weight * error * error + lambda * static_cast<float>(size);
                // Predecessors come from this band alone, because a run of zeros cannot cross into
                // another scan.
                for (int s = start; s < stateCount; ++s) {
                    const State& from = states[static_cast<std::size_t>(s)];
                    const int run = k - from.position - 1;
                    // A run of 18 costs one kZeroRun plus the symbol for run 2.
                    const float bits = static_cast<float>(run >> 4) * bandRates.codeBits[kZeroRun] +
                                       bandRates.codeBits[static_cast<std::size_t>((run & 15) << 4 | size)];
                    const float cost = from.cost + zeroed[static_cast<std::size_t>(k - 1)] -
                                       zeroed[static_cast<std::size_t>(from.position)] + levelCost + lambda * bits;
                    if (cost < best.cost) best = {k, cost, level, s};
                }
            }
            states[static_cast<std::size_t>(stateCount++)] = best;
        }

        // The band ends after its last level, or holds none.
        int last = start;
        float lastCost = std::numeric_limits<float>::max();
        for (int s = start; s < stateCount; ++s) {
            const State& state = states[static_cast<std::size_t>(s)];
            // An empty band pays emptyBits, one with zeros after its last level pays endBits, and
            // one whose last level sits on the final position pays nothing.
            const float end = s == start ? band.emptyBits : state.position < band.last ? band.endBits : 0.0f;
            const float cost = state.cost + zeroed[static_cast<std::size_t>(band.last)] -
                               zeroed[static_cast<std::size_t>(state.position)] + lambda * end;
            if (cost < lastCost) {
                lastCost = cost;
                last = s;
            }
        }
        bandEnd[static_cast<std::size_t>(b)] = last;
        // Later bands see just this total, not which state gave it, so keeping the cheapest end
        // loses no better path.
        base = lastCost;
    }

    for (std::size_t i = 1; i < 64; ++i) block[i] = 0;
    for (int b = 0; b < bandCount; ++b) {
        // Follows the links back from the band's end and writes the nonzero levels; for an empty
        // band the end is its start and nothing is written.
        for (int s = bandEnd[static_cast<std::size_t>(b)]; states[static_cast<std::size_t>(s)].previous >= 0;
             s = states[static_cast<std::size_t>(s)].previous) {
            const State& state = states[static_cast<std::size_t>(s)];
            const auto natural = static_cast<std::size_t>(kZigzagOrder[static_cast<std::size_t>(state.position)]);
            block[natural] = withSign(state.level, coefficients[natural]);
        }
    }
}

// Raises lambda with the mean squared AC coefficient, so busy blocks trade more error for bits. A
// mean of 50 with busyEnergy 100 gives 1.5; a busyEnergy of zero or less turns this off.
float BlockLambdaFactor(const std::array<float, 64>& coefficients, float busyEnergy) {
    if (busyEnergy <= 0) return 1.0f;
    float energy = 0;
    for (std::size_t i = 1; i < coefficients.size(); ++i) energy += coefficients[i] * coefficients[i];
    return 1.0f + energy / 63.0f / busyEnergy;
}

int DcSizeOf(int difference) { return sizeOf(std::abs(difference)); }

std::array<float, 12> DcRatesFromCounts(const std::array<std::uint64_t, 12>& counts) {
    AcCounts smoothed{};
    // The extra one gives each of the 12 sizes a nonzero count, as in RatesFromCounts.
    for (std::size_t s = 0; s < counts.size(); ++s) smoothed[s] = counts[s] + 1;
    const auto lengths = HuffmanCodeLengths(smoothed);
    std::array<float, 12> bits{};
    for (std::size_t s = 0; s < bits.size(); ++s) bits[s] = lengths[s];
    return bits;
}

// Picks between the two levels around each coefficient so that error plus the bits of the
// differences is least over the whole chain. The blocks must be in coding order with no prediction
// reset between them.
std::vector<std::int16_t> QuantiseDcChain(std::span<const float> coefficients, float step, float weight, float lambda,
                                          const std::array<float, 12>& dcBits) {
    const std::size_t count = coefficients.size();
    std::vector<std::int16_t> levels(count);
    // An empty chain has no last block for the walk back to start from.
    if (count == 0) return levels;
    constexpr int kCandidates = 2;
    // For each block and candidate: the least cost of the chain up to it and
    // the candidate of the block before on that path.
    std::vector<std::array<float, kCandidates>> cost(count);
    std::vector<std::array<std::uint8_t, kCandidates>> from(count);
    std::vector<std::array<int, kCandidates>> candidate(count);
    const auto bitsOf = [&](int difference) {
        // Two levels can differ by up to 4094, which is size 12, while dcBits ends at 11.
        const int size = std::min(DcSizeOf(difference), 11);
        return dcBits[static_cast<std::size_t>(size)] + static_cast<float>(size);
    };
    for (std::size_t b = 0; b < count; ++b) {
        const float scaled = coefficients[b] / step;
        // floor, not truncation, keeps the pair around negative values: -2.3 gives -3 and -2. At
        // the upper limit both candidates are the same.
        const int low = std::clamp(static_cast<int>(std::floor(scaled)), -kMaxDcLevel, kMaxDcLevel);
        const int high = std::min(low + 1, kMaxDcLevel);
        candidate[b] = {low, high};
        for (int c = 0; c < kCandidates; ++c) {
            const int level = candidate[b][static_cast<std::size_t>(c)];
            const float error = coefficients[b] - static_cast<float>(level) * step;
            const float distortion = weight * error * error;
            float best = std::numeric_limits<float>::max();
            std::uint8_t bestFrom = 0;
            if (b == 0) {
                // The first block is predicted from zero, so its difference is the level itself.
                best = lambda * bitsOf(level);
            } else {
                for (int p = 0; p < kCandidates; ++p) {
                    const int previous = candidate[b - 1][static_cast<std::size_t>(p)];
                    const float total = cost[b - 1][static_cast<std::size_t>(p)] + lambda * bitsOf(level - previous);
                    if (total < best) {
                        best = total;
                        bestFrom = static_cast<std::uint8_t>(p);
                    }
                }
            }
            cost[b][static_cast<std::size_t>(c)] = best + distortion;
            from[b][static_cast<std::size_t>(c)] = bestFrom;
        }
    }
    int at = cost[count - 1][0] <= cost[count - 1][1] ? 0 : 1;
    // Reads each block's level, then moves to the candidate that led to it; the link of block 0 is
    // read but not used.
    for (std::size_t b = count; b-- > 0;) {
        levels[b] = static_cast<std::int16_t>(candidate[b][static_cast<std::size_t>(at)]);
        at = from[b][static_cast<std::size_t>(at)];
    }
    return levels;
}

}  // namespace cjpeg
