#include "tools/cjpeg-mod/scan_plan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace cjpeg {
namespace {

// Chosen on a set of 20 varied photos and screenshots, re-encoded at the
// service's settings: these three trials get within 0.2% of the best of 22
// layouts each, and 4% below libjpeg's jpeg_simple_progression.
constexpr AcScan kLumaTwoBands[] = {{1, 2, 0, 0}, {3, 63, 0, 0}};
constexpr AcScan kLumaRefinedTwice[] = {{1, 63, 0, 2}, {1, 63, 2, 1}, {1, 63, 1, 0}};
constexpr AcScan kLumaRefinedHighBand[] = {{1, 8, 0, 0}, {9, 63, 0, 1}, {9, 63, 1, 0}};
constexpr AcScan kChromaTwoBands[] = {{1, 2, 0, 0}, {3, 63, 0, 0}};
constexpr AcScan kChromaRefinedOnce[] = {{1, 63, 0, 1}, {1, 63, 1, 0}};
constexpr AcScan kChromaThreeBands[] = {{1, 2, 0, 0}, {3, 5, 0, 0}, {6, 63, 0, 0}};
// One scan with one Huffman table: on small pictures the tables and scan
// headers of the others outweigh what their statistics save.
constexpr AcScan kWholeBand[] = {{1, 63, 0, 0}};

constexpr std::array<AcLayout, kTrialCount> kLumaLayouts = {kLumaTwoBands, kLumaRefinedTwice, kLumaRefinedHighBand,
                                                            kWholeBand};
constexpr std::array<AcLayout, kTrialCount> kChromaLayouts = {kChromaTwoBands, kChromaRefinedOnce, kChromaThreeBands,
                                                              kWholeBand};

unsigned bigEndian16(const unsigned char* at) { return static_cast<unsigned>(at[0] << 8 | at[1]); }

// The end of the entropy-coded data starting at from: the first marker that
// is neither a stuffed zero nor a restart marker.
std::optional<std::size_t> entropyEnd(std::span<const unsigned char> jpeg, std::size_t from) {
    std::size_t at = from;
    for (;;) {
        const void* found = std::memchr(jpeg.data() + at, 0xFF, jpeg.size() - at);
        if (found == nullptr) return std::nullopt;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - jpeg.data());
        if (at + 1 >= jpeg.size()) return std::nullopt;
        const unsigned char next = jpeg[at + 1];
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) return at;
        at += 2;
    }
}

}  // namespace

AcLayout Layout(ComponentRole role, int trial) {
    const auto index = static_cast<std::size_t>(trial);
    return role == ComponentRole::Luma ? kLumaLayouts.at(index) : kChromaLayouts.at(index);
}

ScanScript BuildScript(std::span<const AcLayout> layouts) {
    ScanScript script;
    const int components = static_cast<int>(std::min<std::size_t>(layouts.size(), kMaxScriptComponents));
    jpeg_scan_info& dc = script.scans[0];
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) dc.component_index[c] = c;
    script.owner[0] = -1;
    script.count = 1;
    // Round by round, so that a progressive display sharpens all colours together.
    for (std::size_t round = 0; round < kMaxLayoutScans; ++round) {
        for (int c = 0; c < components; ++c) {
            const AcLayout layout = layouts[static_cast<std::size_t>(c)];
            if (round >= layout.size()) continue;
            const AcScan& ac = layout[round];
            jpeg_scan_info& scan = script.scans[static_cast<std::size_t>(script.count)];
            scan.comps_in_scan = 1;
            scan.component_index[0] = c;
            scan.Ss = ac.first;
            scan.Se = ac.last;
            scan.Ah = ac.high;
            scan.Al = ac.low;
            script.owner[static_cast<std::size_t>(script.count)] = c;
            ++script.count;
        }
    }
    return script;
}

std::optional<std::vector<std::size_t>> MeasureScans(std::span<const unsigned char> jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    std::vector<std::size_t> sizes;
    std::size_t at = 2;
    // Where the bytes that belong to the next scan begin.
    std::size_t scanStart = at;
    while (at + 1 < jpeg.size()) {
        if (jpeg[at] != 0xFF) return std::nullopt;
        const unsigned char marker = jpeg[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xD9) return sizes;
        if (at + 4 > jpeg.size()) return std::nullopt;
        const std::size_t length = bigEndian16(&jpeg[at + 2]);
        const std::size_t segmentEnd = at + 2 + length;
        if (length < 2 || segmentEnd > jpeg.size()) return std::nullopt;
        if (marker == 0xDA) {
            const auto end = entropyEnd(jpeg, segmentEnd);
            if (!end) return std::nullopt;
            sizes.push_back(*end - scanStart);
            at = scanStart = *end;
            continue;
        }
        at = segmentEnd;
        // What lies between the frame header and a scan (Huffman tables, a
        // restart interval) goes with that scan.
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) scanStart = at;
    }
    return std::nullopt;
}

std::vector<int> PickTrials(int components, std::span<const ScanScript> scripts,
                            std::span<const std::vector<std::size_t>> scanSizes) {
    std::vector<int> best(static_cast<std::size_t>(components), 0);
    std::vector<std::size_t> bestBytes(best.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t t = 0; t < scripts.size() && t < scanSizes.size(); ++t) {
        const ScanScript& script = scripts[t];
        const std::vector<std::size_t>& sizes = scanSizes[t];
        if (sizes.size() != static_cast<std::size_t>(script.count)) continue;
        std::vector<std::size_t> bytes(best.size(), 0);
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            const int owner = script.owner[s];
            if (owner >= 0 && owner < components) bytes[static_cast<std::size_t>(owner)] += sizes[s];
        }
        for (std::size_t c = 0; c < best.size(); ++c) {
            if (bytes[c] < bestBytes[c]) {
                bestBytes[c] = bytes[c];
                best[c] = static_cast<int>(t);
            }
        }
    }
    return best;
}

}  // namespace cjpeg
