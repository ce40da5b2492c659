/*
 * Pins down the text form of durations: ParseDuration turns text such as 1m30s into milliseconds
 * or refuses it with nullopt, and DurationText writes text that ParseDuration reads back as the
 * same value.
 */
#include "app/cfg/duration.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Fractions round to the nearest millisecond: 1.0005s is 1000.5 ms and gives 1001. Zero may stand
// without a unit, while a bare 2 is refused below.
TEST(ParseDuration, ReadsNumbersWithTheirUnits) {
    const struct {
        std::string_view text;
        std::chrono::milliseconds value;
    } cases[] = {
        {"2s", 2s},       {"500ms", 500ms},     {"0", 0ms},     {"0s", 0ms},           {"1.5s", 1500ms},
        {"1m30s", 90s},   {"1h", 1h},           {"+3s", 3s},    {".25s", 250ms},       {"1.0005s", 1001ms},
        {"0.0004s", 0ms}, {"2m0.5s", 120500ms}, {"1.5ms", 2ms}, {"10s250ms", 10250ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(conf::ParseDuration(c.text), c.value);
    }
}

TEST(ParseDuration, RefusesWhatIsNoDuration) {
    for (const std::string_view text :
         {"", "2", "s", "-1s", "1.s5", "2 s", "2sec", "1d", "1..5s", ".s", "1e3ms", "9999999h", "1sm", "ms"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(conf::ParseDuration(text), std::nullopt);
    }
}

TEST(DurationText, ReadsBackAsTheSameDuration) {
    // 3723004 ms is 1h, 2m, 3s and 4ms, so this value uses four units at once.
    for (const std::chrono::milliseconds value : {0ms, 2000ms, 500ms, 90000ms, 3600000ms, 3723004ms}) {
        SCOPED_TRACE(value.count());
        EXPECT_EQ(conf::ParseDuration(conf::DurationText(value)), value);
    }
    EXPECT_EQ(conf::DurationText(2s), "2s");
    EXPECT_EQ(conf::DurationText(1500ms), "1s500ms");
}

}  // namespace
