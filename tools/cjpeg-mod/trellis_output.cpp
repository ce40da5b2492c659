#include "tools/cjpeg-mod/trellis_output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tools/cjpeg-mod/block_sampler.hpp"
#include "tools/cjpeg-mod/forward_dct.hpp"
#include "tools/cjpeg-mod/trellis.hpp"

namespace cjpeg {
namespace {

static_assert(std::is_same_v<JCOEF, std::int16_t>);

struct ComponentBlocks {
    // The blocks that hold the picture; the arrays run on to whole MCUs.
    JDIMENSION across;
    JDIMENSION down;
    JDIMENSION arrayAcross;
    JDIMENSION arrayDown;
    // Rows of blocks, valid until the encoder finishes.
    JBLOCKARRAY rows;
};

struct CoefficientStore {
    std::array<jvirt_barray_ptr, MAX_COMPONENTS> arrays;
    std::array<ComponentBlocks, MAX_COMPONENTS> components;
};

JDIMENSION divideRoundingUp(JDIMENSION value, JDIMENSION divisor) { return (value + divisor - 1) / divisor; }

// Runs under Trapped. Arrays as libjpeg's transcoder wants them, of whole
// MCUs, in memory at once so that they can be filled outside the trap; the
// blocks past the picture's are never coded.
void allocateCoefficients(jpeg_compress_struct& encoder, CoefficientStore& store) {
    int maxAcross = 1;
    int maxDown = 1;
    for (int c = 0; c < encoder.num_components; ++c) {
        maxAcross = std::max(maxAcross, encoder.comp_info[c].h_samp_factor);
        maxDown = std::max(maxDown, encoder.comp_info[c].v_samp_factor);
    }
    auto* common = reinterpret_cast<j_common_ptr>(&encoder);
    for (int c = 0; c < encoder.num_components; ++c) {
        const auto across = static_cast<JDIMENSION>(encoder.comp_info[c].h_samp_factor);
        const auto down = static_cast<JDIMENSION>(encoder.comp_info[c].v_samp_factor);
        ComponentBlocks& blocks = store.components[static_cast<std::size_t>(c)];
        blocks.across = divideRoundingUp(encoder.image_width * across, static_cast<JDIMENSION>(maxAcross) * DCTSIZE);
        blocks.down = divideRoundingUp(encoder.image_height * down, static_cast<JDIMENSION>(maxDown) * DCTSIZE);
        blocks.arrayAcross = divideRoundingUp(blocks.across, across) * across;
        blocks.arrayDown = divideRoundingUp(blocks.down, down) * down;
        store.arrays[static_cast<std::size_t>(c)] = (*encoder.mem->request_virt_barray)(
            common, JPOOL_IMAGE, FALSE, blocks.arrayAcross, blocks.arrayDown, blocks.arrayDown);
    }
    (*encoder.mem->realize_virt_arrays)(common);
    for (int c = 0; c < encoder.num_components; ++c) {
        ComponentBlocks& blocks = store.components[static_cast<std::size_t>(c)];
        blocks.rows = (*encoder.mem->access_virt_barray)(common, store.arrays[static_cast<std::size_t>(c)], 0,
                                                         blocks.arrayDown, TRUE);
    }
}

// Zero, so that the output depends on nothing but the picture.
void clearPadding(const jpeg_compress_struct& encoder, const CoefficientStore& store) {
    for (int c = 0; c < encoder.num_components; ++c) {
        const ComponentBlocks& blocks = store.components[static_cast<std::size_t>(c)];
        for (JDIMENSION row = 0; row < blocks.arrayDown; ++row) {
            const JDIMENSION first = row < blocks.down ? blocks.across : 0;
            std::fill_n(&blocks.rows[row][first][0], std::size_t{blocks.arrayAcross - first} * DCTSIZE2, JCOEF{0});
        }
    }
}

std::array<float, 64> stepsOf(const JQUANT_TBL& table) {
    std::array<float, 64> steps{};
    for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = table.quantval[i];
    return steps;
}

// The price of a bit in weighted squared error. Chosen on the corpus, with
// the weights below, as about the largest that keeps every file's SSIM-Y and
// chroma PSNR at quality 67 at least mozjpeg's there (bench/README.md).
constexpr float kLambda = 0.008f;
// Components quantised with the luminance table (slot 0) pay for their bits
// by the block's busyness instead: a flat block at 0.7 times kLambda, one
// whose AC coefficients have a mean square of 300 (an RMS of 17 levels of
// the samples) at twice that. Chroma keeps kLambda everywhere: its PSNR
// counts every block alike. On the corpus, at the same SSIM-Y, this spends
// 0.6% fewer bytes than kLambda everywhere (bench/README.md).
constexpr float kFlatLumaLambda = 0.7f * kLambda;
constexpr float kBusyLumaEnergy = 300.0f;

// A coefficient's squared error counts in units of its own step times the
// table's mean AC step. Weighing every frequency alike (in units of the mean
// step squared) spends 2% fewer bytes for the same mean SSIM-Y, but zeroes too
// much at the low frequencies, where the steps are small: smooth pictures
// and chroma, whose energy lies there, fell below mozjpeg's SSIM-Y and
// chroma PSNR at the same quality (15 of 20 files on the corpus, up to 0.9
// dB of chroma). Weighing by each step squared, as mozjpeg does, keeps them
// too, at 2% more bytes than this for the same SSIM-Y.
TrellisCosts costsFor(const std::array<float, 64>& steps, const AcRates& rates, bool luminanceTable) {
    float meanStep = 0;
    for (std::size_t i = 1; i < steps.size(); ++i) meanStep += steps[i];
    meanStep /= static_cast<float>(steps.size() - 1);
    TrellisCosts costs{{}, luminanceTable ? kFlatLumaLambda : kLambda, &rates, luminanceTable ? kBusyLumaEnergy : 0.0f};
    for (std::size_t i = 0; i < steps.size(); ++i) costs.weights[i] = 1.0f / (steps[i] * meanStep);
    return costs;
}

// Statistics for the code lengths come from about this many blocks of each
// component, a fraction of a large picture's: on the corpus the output
// changed by 57 bytes in 4.3 MB.
constexpr JDIMENSION kCountedBlocks = 1 << 15;

enum class BlockRows { All, Spread };

// The picture's blocks of every component, in all rows or in rows spread
// evenly to about kCountedBlocks blocks.
template <typename EachBlock>
void forBlocks(const jpeg_compress_struct& encoder, const CoefficientStore& store, BlockRows which, EachBlock&& each) {
    for (int c = 0; c < encoder.num_components; ++c) {
        const ComponentBlocks& blocks = store.components[static_cast<std::size_t>(c)];
        const JDIMENSION rowStep =
            which == BlockRows::Spread ? std::max<JDIMENSION>(blocks.across * blocks.down / kCountedBlocks, 1) : 1;
        for (JDIMENSION row = rowStep / 2; row < blocks.down; row += rowStep) {
            for (JDIMENSION column = 0; column < blocks.across; ++column) {
                each(c, row, column, std::span<JCOEF, 64>(blocks.rows[row][column], 64));
            }
        }
    }
}

const ComponentBlocks& blocksOf(const CoefficientStore& store, int component) {
    return store.components[static_cast<std::size_t>(component)];
}

// Whether each component's blocks follow one another, for the prediction of
// their DC, in raster order: with one component, or with every component at
// one block per MCU, and no restarts. Other layouts keep rounded DCs.
bool dcCodedInRasterOrder(const jpeg_compress_struct& encoder) {
    if (encoder.restart_interval != 0 || encoder.restart_in_rows != 0) return false;
    if (encoder.num_components == 1) return true;
    for (int c = 0; c < encoder.num_components; ++c) {
        if (encoder.comp_info[c].h_samp_factor != 1 || encoder.comp_info[c].v_samp_factor != 1) return false;
    }
    return true;
}

// The bands of a component's first AC scans in a progressive script, in
// order; none for sequential output or a script whose bands do not cover
// positions 1..63 one after the other. Refined scans (Al above 0) are
// priced as though they coded the whole levels.
std::vector<BandEnd> bandsOf(const jpeg_compress_struct& encoder, int component) {
    std::vector<BandEnd> bands;
    if (encoder.scan_info == nullptr) return bands;
    for (int s = 0; s < encoder.num_scans; ++s) {
        const jpeg_scan_info& scan = encoder.scan_info[s];
        if (scan.comps_in_scan != 1 || scan.component_index[0] != component || scan.Ss == 0 || scan.Ah != 0) continue;
        bands.push_back({scan.Ss, scan.Se, nullptr, 0.0f, 0.0f});
    }
    std::sort(bands.begin(), bands.end(), [](const BandEnd& a, const BandEnd& b) { return a.first < b.first; });
    int next = 1;
    for (const BandEnd& band : bands) {
        if (band.first != next || band.last < band.first) return {};
        next = band.last + 1;
    }
    if (next != 64 || bands.size() > static_cast<std::size_t>(kMaxBands)) return {};
    return bands;
}

// The longest run of ended blocks one code can carry.
constexpr std::uint32_t kMaxEndRun = 0x7FFF;

// Counts one band's symbols as a progressive scan codes them, block after
// block: run/size and zero-run symbols, and the end-of-band-run symbols
// (log2 of the run << 4) of blocks that end early or hold nothing.
class BandCounter {
public:
    explicit BandCounter(const BandEnd& band) : band_(band) {}

    void Add(std::span<const JCOEF, 64> block) {
        int lastLevel = band_.first - 1;
        for (int k = band_.first; k <= band_.last; ++k) {
            if (block[static_cast<std::size_t>(kZigzagOrder[static_cast<std::size_t>(k)])] != 0) lastLevel = k;
        }
        if (lastLevel < band_.first) {
            if (++run_ == kMaxEndRun) endRun();
            return;
        }
        endRun();
        int zeros = 0;
        for (int k = band_.first; k <= lastLevel; ++k) {
            const int level = block[static_cast<std::size_t>(kZigzagOrder[static_cast<std::size_t>(k)])];
            if (level == 0) {
                ++zeros;
                continue;
            }
            for (; zeros >= 16; zeros -= 16) ++counts_[kZeroRun];
            ++counts_[static_cast<std::size_t>(zeros << 4 | DcSizeOf(level))];
            zeros = 0;
        }
        if (lastLevel < band_.last) run_ = 1;
    }

    // The band's rates, and the mean bits of one end-of-band-run code.
    void Finish(AcRates& rates, float& runBits) {
        endRun();
        rates = RatesFromCounts(counts_);
        double bits = 0;
        std::uint64_t runs = 0;
        for (std::size_t r = 0; r < 15; ++r) {
            const std::uint64_t count = counts_[r << 4];
            bits += static_cast<double>(count) * (rates.codeBits[r << 4] + static_cast<double>(r));
            runs += count;
        }
        runBits = runs > 0 ? static_cast<float>(bits / static_cast<double>(runs)) : rates.codeBits[kEndOfBlock];
    }

private:
    void endRun() {
        if (run_ == 0) return;
        std::size_t log = 0;
        while ((run_ >> (log + 1)) != 0) ++log;
        ++counts_[log << 4];
        run_ = 0;
    }

    BandEnd band_;
    AcCounts counts_{};
    std::uint32_t run_ = 0;
};

void quantiseAll(const jpeg_compress_struct& encoder, const CoefficientStore& store, const Picture& picture,
                 const OutputPlan& plan) {
    std::vector<ComponentSampling> sampling;
    std::vector<std::array<float, 64>> steps;
    for (int c = 0; c < encoder.num_components; ++c) {
        sampling.push_back({encoder.comp_info[c].h_samp_factor, encoder.comp_info[c].v_samp_factor});
        steps.push_back(stepsOf(*encoder.quant_tbl_ptrs[encoder.comp_info[c].quant_tbl_no]));
    }
    const BlockSampler sampler(picture, plan.colour.pixels, plan.colour.store, sampling);
    const auto tableOf = [&](int c) { return static_cast<std::size_t>(encoder.comp_info[c].quant_tbl_no); };
    // Progressive output codes each component's bands as scans of their own,
    // and luma's ends are priced as they are coded there. Chroma keeps the
    // baseline prices: its empty bands come cheaper in runs, and the trellis
    // then zeroed enough of them to take two of the corpus's files below
    // mozjpeg's chroma PSNR at quality 67 (by 0.02 and 0.07 dB; 0.9278 of
    // its bytes at equal SSIM-Y against 0.9327 with luma alone).
    std::vector<std::vector<BandEnd>> bands;
    std::vector<std::vector<BandCounter>> bandCounters(static_cast<std::size_t>(encoder.num_components));
    for (int c = 0; c < encoder.num_components; ++c) {
        bands.push_back(tableOf(c) == 0 ? bandsOf(encoder, c) : std::vector<BandEnd>{});
        for (const BandEnd& band : bands.back()) bandCounters[static_cast<std::size_t>(c)].emplace_back(band);
    }

    // Components that share a quantisation table share a Huffman table in
    // baseline output, so their symbols are counted together.
    std::array<AcCounts, NUM_QUANT_TBLS> counts{};
    std::array<std::array<std::uint64_t, 12>, NUM_QUANT_TBLS> dcCounts{};
    forBlocks(encoder, store, BlockRows::Spread,
              [&](int c, JDIMENSION row, JDIMENSION column, std::span<JCOEF, 64> block) {
                  QuantiseRounded(ForwardDct(sampler.Block(c, row, column)), steps[static_cast<std::size_t>(c)], block);
                  CountAcSymbols(block, counts[tableOf(c)]);
                  for (BandCounter& counter : bandCounters[static_cast<std::size_t>(c)]) counter.Add(block);
                  const int previous = column > 0 ? blocksOf(store, c).rows[row][column - 1][0] : 0;
                  ++dcCounts[tableOf(c)][static_cast<std::size_t>(std::min(DcSizeOf(block[0] - previous), 11))];
              });
    std::array<AcRates, NUM_QUANT_TBLS> rates{};
    for (std::size_t t = 0; t < rates.size(); ++t) rates[t] = RatesFromCounts(counts[t]);
    std::vector<TrellisCosts> costs;
    costs.reserve(static_cast<std::size_t>(encoder.num_components));
    for (int c = 0; c < encoder.num_components; ++c) {
        costs.push_back(costsFor(steps[static_cast<std::size_t>(c)], rates[tableOf(c)], tableOf(c) == 0));
    }
    // Where a run of ended blocks is open, an empty band joins it; otherwise
    // it opens one, as ending early after a level does.
    std::vector<std::vector<AcRates>> bandRates(static_cast<std::size_t>(encoder.num_components));
    std::vector<std::vector<float>> runBits(static_cast<std::size_t>(encoder.num_components));
    std::vector<std::array<bool, kMaxBands>> runOpen(static_cast<std::size_t>(encoder.num_components));
    for (std::size_t c = 0; c < bands.size(); ++c) {
        bandRates[c].resize(bands[c].size());
        runBits[c].resize(bands[c].size());
        for (std::size_t b = 0; b < bands[c].size(); ++b) bandCounters[c][b].Finish(bandRates[c][b], runBits[c][b]);
        for (std::size_t b = 0; b < bands[c].size(); ++b) {
            bands[c][b].rates = &bandRates[c][b];
            costs[c].bands[b] = bands[c][b];
        }
        costs[c].bandCount = static_cast<int>(bands[c].size());
        runOpen[c].fill(false);
    }
    const bool dcChains = dcCodedInRasterOrder(encoder);
    std::vector<std::vector<float>> dc(static_cast<std::size_t>(encoder.num_components));
    forBlocks(encoder, store, BlockRows::All,
              [&](int c, JDIMENSION row, JDIMENSION column, std::span<JCOEF, 64> block) {
                  const auto at = static_cast<std::size_t>(c);
                  const std::array<float, 64> coefficients = ForwardDct(sampler.Block(c, row, column));
                  if (costs[at].bandCount == 0) {
                      QuantiseTrellis(coefficients, steps[at], costs[at], block);
                  } else {
                      TrellisCosts blockCosts = costs[at];
                      for (std::size_t b = 0; b < bands[at].size(); ++b) {
                          blockCosts.bands[b].endBits = runBits[at][b];
                          blockCosts.bands[b].emptyBits = runOpen[at][b] ? 0.0f : runBits[at][b];
                      }
                      QuantiseTrellis(coefficients, steps[at], blockCosts, block);
                      for (std::size_t b = 0; b < bands[at].size(); ++b) {
                          const auto last = static_cast<std::size_t>(bands[at][b].last);
                          runOpen[at][b] = block[static_cast<std::size_t>(kZigzagOrder[last])] == 0;
                      }
                  }
                  if (dcChains) dc[at].push_back(coefficients[0]);
              });
    if (!dcChains) return;
    for (int c = 0; c < encoder.num_components; ++c) {
        const auto at = static_cast<std::size_t>(c);
        const std::vector<std::int16_t> levels = QuantiseDcChain(
            dc[at], steps[at][0], costs[at].weights[0], costs[at].lambda, DcRatesFromCounts(dcCounts[tableOf(c)]));
        const ComponentBlocks& blocks = blocksOf(store, c);
        std::size_t next = 0;
        for (JDIMENSION row = 0; row < blocks.down; ++row) {
            for (JDIMENSION column = 0; column < blocks.across; ++column) blocks.rows[row][column][0] = levels[next++];
        }
    }
}

}  // namespace

bool WriteTrellisCoded(jpeg_compress_struct& encoder, ErrorTrap& trap, const Picture& picture, const OutputPlan& plan) {
    CoefficientStore store{};
    if (!Trapped(trap, [&] { allocateCoefficients(encoder, store); })) return false;
    clearPadding(encoder, store);
    quantiseAll(encoder, store, picture, plan);
    return Trapped(trap, [&] {
        jpeg_write_coefficients(&encoder, store.arrays.data());
        WriteMarkers(encoder, plan);
        jpeg_finish_compress(&encoder);
    });
}

}  // namespace cjpeg
