// cjpeg-mod's scan planning: the scripts it builds, how it measures the scans
// of a stream, and which trial it keeps for each component.
#include "tools/cjpeg-mod/scan_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/jpeg_toolkit.hpp"

namespace {

using cjpeg::AcLayout;
using cjpeg::AcScan;
using cjpeg::ScanScript;

// ---- Making streams with libjpeg -----------------------------------------------

struct Stream {
    bool progressive = true;
    unsigned restartInterval = 0;
    // Not owned: the script must live until makeStream returns. Null leaves the scan list empty.
    const ScanScript* script = nullptr;
};

// Encodes a fixed 64 by 48 picture, so streams differ only by the settings in `stream`.
std::string makeStream(const Stream& stream) {
    std::vector<std::uint8_t> pixels(64 * 48 * 3);
    // A row is 64 * 3 = 192 bytes, so i / 192 is the row number and shifts the pattern from row to
    // row. Byte 192, the first of row 1, gets (7104 + 11) & 0xFF = 203.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 192 * 11) & 0xFF);
    std::vector<jpeg_scan_info> scans;
    // Only the first `count` entries of the script are in use, so only those are copied.
    if (stream.script != nullptr)
        scans.assign(stream.script->scans.begin(), stream.script->scans.begin() + stream.script->count);
    return testing_support::EncodeJpeg({.width = 64,
                                        .height = 48,
                                        .samples = std::move(pixels),
                                        .progressive = stream.progressive,
                                        .scans = std::move(scans),
                                        .optimizeCoding = true,
                                        .restartInterval = stream.restartInterval});
}

// The span points into `text` and must not outlive it.
std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// ---- BuildScript -------------------------------------------------------------

constexpr AcScan kThree[] = {{1, 5, 0, 2}, {6, 63, 0, 2}, {1, 63, 2, 0}};
// The four numbers are the first and last coefficient, then the high and low bit positions, as the
// checks against Ss, Se, Ah and Al below show. These layouts go to BuildScript and PickTrials
// only, not to the encoder.
constexpr AcScan kOne[] = {{1, 63, 0, 0}};
constexpr AcScan kTwo[] = {{1, 2, 0, 0}, {3, 63, 0, 0}};

// One DC scan plus 3 + 1 + 2 AC scans make 7. Component 1 is done after the first round and
// component 2 after the second, which leaves the owners 0, 1, 2, 0, 2, 0.
TEST(BuildScript, SendsDcOnceThenEachComponentRoundByRound) {
    const AcLayout layouts[] = {kThree, kOne, kTwo};
    const ScanScript script = cjpeg::BuildScript(layouts);
    ASSERT_EQ(script.count, 7);
    EXPECT_EQ(script.scans[0].comps_in_scan, 3);
    EXPECT_EQ(script.scans[0].Ss, 0);
    EXPECT_EQ(script.scans[0].Se, 0);
    // The DC scan is shared by all three components, so -1 marks it as belonging to none.
    EXPECT_EQ(script.owner[0], -1);
    const struct {
        int owner;
        AcScan scan;
    } want[] = {{0, kThree[0]}, {1, kOne[0]}, {2, kTwo[0]}, {0, kThree[1]}, {2, kTwo[1]}, {0, kThree[2]}};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        // Skips the DC scan at index 0.
        const jpeg_scan_info& scan = script.scans[i + 1];
        EXPECT_EQ(script.owner[i + 1], want[i].owner);
        EXPECT_EQ(scan.comps_in_scan, 1);
        EXPECT_EQ(scan.component_index[0], want[i].owner);
        EXPECT_EQ((std::array{scan.Ss, scan.Se, scan.Ah, scan.Al}),
                  (std::array{want[i].scan.first, want[i].scan.last, want[i].scan.high, want[i].scan.low}));
    }
}

// Runs each trial's script through a real encode, then counts the scans in the stream to see that
// none was lost or added. Both chroma components get the same layout.
TEST(BuildScript, EveryTrialIsAScriptLibjpegAccepts) {
    for (int trial = 0; trial < cjpeg::kTrialCount; ++trial) {
        SCOPED_TRACE(trial);
        const AcLayout layouts[] = {cjpeg::Layout(cjpeg::ComponentRole::Luma, trial),
                                    cjpeg::Layout(cjpeg::ComponentRole::Chroma, trial),
                                    cjpeg::Layout(cjpeg::ComponentRole::Chroma, trial)};
        const ScanScript script = cjpeg::BuildScript(layouts);
        const std::string stream = makeStream({.script = &script});
        const auto sizes = cjpeg::MeasureScans(bytesOf(stream));
        ASSERT_TRUE(sizes.has_value());
        EXPECT_EQ(sizes->size(), static_cast<std::size_t>(script.count));
    }
}

// ---- MeasureScans ----------------------------------------------------------------

TEST(MeasureScans, SplitsTheStreamBetweenItsScans) {
    const struct {
        std::string_view name;
        Stream stream;
        // Ten is the length of the script jpeg_simple_progression makes for a YCbCr picture.
        std::size_t scans;
    } cases[] = {
        {"progressive", {}, 10},
        {"progressive with restart markers", {.restartInterval = 1}, 10},
        {"sequential", {.progressive = false}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = makeStream(c.stream);
        const auto sizes = cjpeg::MeasureScans(bytesOf(stream));
        ASSERT_TRUE(sizes.has_value());
        EXPECT_EQ(sizes->size(), c.scans);
        // libjpeg writes the frame header, then each scan's tables just
        // before it: from the first table to EOI, every byte belongs to a scan.
        const std::size_t firstTable = stream.find("\xFF\xC4");
        ASSERT_NE(firstTable, std::string::npos);
        // The 2 is the EOI marker. The sum starts from a std::size_t because accumulate adds in
        // the type of its start value, and a plain 0 would make that int.
        EXPECT_EQ(std::accumulate(sizes->begin(), sizes->end(), std::size_t{0}), stream.size() - 2 - firstTable);
        // The total alone would not show a scan measured as empty with its bytes credited to
        // another.
        for (const std::size_t size : *sizes) EXPECT_GT(size, 0u);
    }
}

TEST(MeasureScans, RefusesStreamsThatDoNotParse) {
    const std::string good = makeStream({});
    std::string badLength = good;
    // Byte 4, after SOI and the first marker, is the high byte of that segment's length. A length
    // of 16 becomes 0xFF10 = 65296, far past the end of this small stream.
    badLength[4] = '\xFF';
    const struct {
        std::string_view name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no SOI", good.substr(2)},
        {"cut in a scan", good.substr(0, good.size() / 2)},
        {"no EOI", good.substr(0, good.size() - 2)},
        {"segment longer than the stream", badLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stream that fails part of the way through must give no value at all, not the scans
        // measured so far.
        EXPECT_FALSE(cjpeg::MeasureScans(bytesOf(c.bytes)).has_value());
    }
}

// ---- PickTrials ------------------------------------------------------------------

TEST(PickTrials, KeepsTheSmallestTrialOfEachComponent) {
    // With oneTwo the scans belong to -1, 0, 1, 1, and with twoOne to -1, 0, 1, 0. The last size
    // therefore counts for a different component in trial 1 than in trials 0 and 2.
    const AcLayout oneTwo[] = {kOne, kTwo};
    const AcLayout twoOne[] = {kTwo, kOne};
    // Scan order: DC, then round by round; owners -1, 0, 1, then the component with two scans.
    const ScanScript scripts[] = {cjpeg::BuildScript(oneTwo), cjpeg::BuildScript(twoOne), cjpeg::BuildScript(oneTwo)};
    const struct {
        std::string_view name;
        // One list per trial, in that trial's scan order; an empty list stands for a trial that
        // could not be measured.
        std::vector<std::vector<std::size_t>> sizes;
        // The chosen trial for each component, 0 when nothing was measured.
        std::vector<int> want;
    } cases[] = {
        {"first trial best for both", {{500, 10, 20, 20}, {500, 30, 50, 30}, {500, 11, 20, 21}}, {0, 0}},
        {"each its own", {{1, 100, 10, 10}, {1, 40, 40, 3}, {1, 100, 5, 5}}, {1, 2}},
        {"the DC scan does not count", {{900, 10, 10, 10}, {1, 10, 30, 10}, {1, 20, 10, 10}}, {0, 0}},
        {"a trial that did not parse is passed over", {{1, 10, 10, 10}, {}, {1, 1, 1, 1}}, {2, 2}},
        {"nothing measured", {{}, {}, {}}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In "each its own", component 0 costs 100, 40 + 3 = 43 and 100, so trial 1 wins;
        // component 1 costs 20, 40 and 10, so trial 2 does. Ties go to the earlier trial: in the
        // DC case component 1 costs 20 in both trial 0 and trial 2, and 0 is expected.
        EXPECT_EQ(cjpeg::PickTrials(2, scripts, c.sizes), c.want);
    }
}

}  // namespace
