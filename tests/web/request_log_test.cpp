/*
 * Checks the text written to the log for a request, for its errors and for a recovered failure,
 * along with the way durations are spelled. The formatters are called directly with made-up
 * values, so no server runs. Where the current time is part of the text, a pattern stands in for
 * the digits.
 */
#include "app/web/request_log.hpp"

#include <gtest/gtest.h>

#include "tests/support/pattern.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(FormatRequestLog, WritesOneLineThenOneLinePerError) {
    web::RequestRecord record;
    record.finished = std::chrono::system_clock::now();
    record.status = 404;
    record.taken = std::chrono::microseconds(1500);
    record.clientAddress = "127.0.0.1";
    record.method = "GET";
    record.path = "/image/999/original";
    record.errors = {"image not found", "second"};
    const std::string text = web::FormatRequestLog(record);
    // The pattern must match the whole text. Doubled backslashes reach the regular expression,
    // while \x1b is the real escape byte of the colours. The 1500 microseconds set above have to
    // appear as 1.5ms.
    const std::string layout(
        "\\[HTTP\\] \\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d \\|\x1b\\[90;43m 404 \x1b\\[0m\\| +1\\.5ms \\| "
        "+127\\.0\\.0\\.1 "
        "\\|\x1b\\[97;44m GET    \x1b\\[0m \"/image/999/original\"\n"
        "Error #01: image not found\nError #02: second\n");
    EXPECT_TRUE(testing_support::FullMatch(text, layout)) << text;
}

TEST(FormatRequestLog, EscapesWhatTheClientSent) {
    web::RequestRecord record;
    record.status = 404;
    record.clientAddress = "1.2.3.4\x1b[2J";
    record.method = "GET";
    // Unescaped, this newline would end the log line early and let the rest of the path pass for a
    // record of its own.
    record.path = "/x\n[HTTP] forged line\x1b[31m";
    record.errors = {"image not found: /x\ny"};
    const std::string text = web::FormatRequestLog(record);
    // The line's own colours contain escape bytes, so the search is for the client's whole
    // sequence. FormatRecovery adds no colour, so below even a single escape byte is wrong.
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("1.2.3.4\\x1b[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("\"/x\\n[HTTP] forged line\\x1b[31m\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Error #01: image not found: /x\\ny\n"), std::string::npos) << text;
    // One line for the request and one for the error: neither newline sent by the client made
    // another.
    EXPECT_EQ(testing_support::Lines(text).size(), 2u) << text;
    const std::string recovery = web::FormatRecovery(std::chrono::system_clock::now(), "bad \x1b[2J", "  #0 here");
    EXPECT_EQ(recovery.find("\x1b"), std::string::npos) << recovery;
}

TEST(FormatDuration, WritesDurationsTheWayGoDoes) {
    const struct {
        std::chrono::nanoseconds taken;
        // The unit is the largest that leaves at least one whole, and trailing zeros go: 12500 ns
        // is 12.5µs, and two seconds are 2s.
        std::string_view want;
    } cases[] = {
        {std::chrono::nanoseconds(850), "850ns"},
        {std::chrono::nanoseconds(12500), "12.5µs"},
        {std::chrono::microseconds(3200), "3.2ms"},
        {std::chrono::milliseconds(1500), "1.5s"},
        {std::chrono::seconds(2), "2s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(web::FormatDuration(c.taken), c.want);
    }
}

TEST(FormatRecovery, StartsWithDateAndTimeAndCarriesTextAndTrace) {
    const std::string text = web::FormatRecovery(std::chrono::system_clock::now(), "boom", "  #0 here");
    EXPECT_TRUE(testing_support::FullMatch(
        text, "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Panic recovery -> boom\n  #0 here\n"))
        << text;
}

}  // namespace
