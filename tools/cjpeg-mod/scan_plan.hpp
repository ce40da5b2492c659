#pragma once
// Progressive scan scripts. How a component's AC coefficients are best split
// into scans depends on the image (by up to a fifth of the file), so the
// encoder codes a few candidate layouts, measures each scan and keeps, for
// every component, the layout that came out smallest. Each scan carries its
// own optimised Huffman tables, so the sizes of different components' scans
// add up independently. Pure functions over constant data.
#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE undeclared.
#include <jpeglib.h>

namespace cjpeg {

// One scan over a single component's AC coefficients: Ss, Se, Ah, Al.
struct AcScan {
    int first;
    int last;
    int high;
    int low;
};
using AcLayout = std::span<const AcScan>;

enum class ComponentRole { Luma, Chroma };

// Trial t codes every component with Layout(role, t).
inline constexpr int kTrialCount = 4;
AcLayout Layout(ComponentRole role, int trial);

inline constexpr int kMaxScriptComponents = 4;
inline constexpr int kMaxLayoutScans = 3;
inline constexpr int kMaxScriptScans = 1 + kMaxScriptComponents * kMaxLayoutScans;

struct ScanScript {
    std::array<jpeg_scan_info, kMaxScriptScans> scans{};
    // The component each scan codes; -1 for the DC scan, which codes them all.
    std::array<int, kMaxScriptScans> owner{};
    int count = 0;
};

// A script with one interleaved DC scan, then the given AC layout of each
// component (at most kMaxScriptComponents), coarse scans first.
ScanScript BuildScript(std::span<const AcLayout> layouts);

// The bytes each scan of a JPEG stream takes, counting its header and the
// segments (Huffman tables) between it and the scan or frame header before
// it; nullopt when the stream does not parse.
std::optional<std::vector<std::size_t>> MeasureScans(std::span<const unsigned char> jpeg);

// For every component, the trial whose scans of it were smallest. scripts[t]
// was coded as the stream that measured scanSizes[t].
std::vector<int> PickTrials(int components, std::span<const ScanScript> scripts,
                            std::span<const std::vector<std::size_t>> scanSizes);

}  // namespace cjpeg
