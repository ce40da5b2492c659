#pragma once
// Choosing a block's quantised coefficients. Rounding each one on its own is
// what libjpeg does; the trellis instead picks the levels of the whole block
// that cost least in distortion plus lambda times bits, where the bits are
// what a baseline Huffman coder with the given code lengths would spend on
// the block's AC run/size symbols, or what progressive scans would spend
// on the bands they code, a block's end priced as those scans code it.
// Pure functions.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace cjpeg {

// Zig-zag position -> natural (row-major) index.
inline constexpr std::array<int, 64> kZigzagOrder = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline constexpr std::uint8_t kEndOfBlock = 0x00;
inline constexpr std::uint8_t kZeroRun = 0xF0;

// Counts of the AC symbols (run << 4 | size, end of block, run of 16 zeros).
using AcCounts = std::array<std::uint64_t, 256>;

// The bits each AC symbol's code takes, for every symbol a block may use.
struct AcRates {
    std::array<float, 256> codeBits;
};

// From the counts of a first pass: the optimal table's code lengths, where
// every symbol the trellis may choose counts at least once, so that it has
// a length.
AcRates RatesFromCounts(const AcCounts& counts);

// Adds the AC symbols that baseline coding of block spends to counts.
void CountAcSymbols(std::span<const std::int16_t, 64> block, AcCounts& counts);

// Both take DCT coefficients and quantiser steps in natural order and write
// the block in natural order. Coefficients are rounded to the nearest level,
// halves away from zero, and kept within what 8-bit JPEG can code.
void QuantiseRounded(const std::array<float, 64>& coefficients, const std::array<float, 64>& steps,
                     std::span<std::int16_t, 64> block);

// A band of zig-zag positions coded as a scan of its own (progressive
// output), and what ending a block within it costs. In such a scan a block
// whose band ends early, or holds no level at all, is not given an end of
// block of its own: runs of them share one end-of-band-run code. So ending
// early after a level opens a run (one code's bits), and an empty band is
// nearly free where it joins a run that the blocks before left open.
struct BandEnd {
    int first;
    int last;
    // The code bits of the band's run/size symbols.
    const AcRates* rates;
    // The bits of ending after a level before position last.
    float endBits;
    // The bits of a band with no level.
    float emptyBits;
};

inline constexpr int kMaxBands = 4;

struct TrellisCosts {
    // Distortion weight of each coefficient, in natural order.
    std::array<float, 64> weights;
    // The price of one bit, in weighted squared error.
    float lambda;
    const AcRates* rates;
    // Where positive, a block's bits cost lambda * (1 + E / busyEnergy),
    // E the mean square of its AC coefficients: error in busy detail is
    // seen (and counted by SSIM) far less than the same error on a flat area.
    float busyEnergy;
    // The bands the AC positions 1..63 are coded in, in order, each starting
    // where the one before ended. With none, baseline coding: one band over
    // them all with rates, ending early or empty costing an end-of-block code.
    std::array<BandEnd, kMaxBands> bands{};
    int bandCount = 0;
};

// The DC level is rounded; the AC levels minimise weighted squared error
// plus the block's lambda times bits, the bits of each band priced with its
// own rates and ends. Each AC level is 0, the rounded level, or a smaller one
// that needs fewer extra bits.
void QuantiseTrellis(const std::array<float, 64>& coefficients, const std::array<float, 64>& steps,
                     const TrellisCosts& costs, std::span<std::int16_t, 64> block);

// What a block's lambda is multiplied by for its busyness (1 where
// busyEnergy is not positive).
float BlockLambdaFactor(const std::array<float, 64>& coefficients, float busyEnergy);

// The DC levels of a chain of blocks coded one after the other, each as its
// difference from the one before (the first from zero), that minimise
// weight times squared error plus lambda times bits. dcBits[s]: the bits of
// the code for a difference of size category s (0..11), besides its s extra
// bits. Each level is one of the two nearest the coefficient. Pure.
std::vector<std::int16_t> QuantiseDcChain(std::span<const float> coefficients, float step, float weight, float lambda,
                                          const std::array<float, 12>& dcBits);

// The code lengths for DC differences of each size category, from their
// counts; every category counts at least once.
std::array<float, 12> DcRatesFromCounts(const std::array<std::uint64_t, 12>& counts);

int DcSizeOf(int difference);

}  // namespace cjpeg
