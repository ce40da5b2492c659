/*
 * Runs EscapeControls over a table of texts: printable text and valid UTF-8 come back unchanged,
 * control characters and broken bytes come back as visible escapes.
 */
#include "app/util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, KeepsTextAndEscapesWhatATerminalWouldObey) {
    const struct {
        std::string_view name;
        // A std::string, so that the NUL case can give its length. Some literals are written in
        // two pieces because a hex escape would otherwise swallow the digits "31" after it.
        std::string text;
        std::string_view want;
    } cases[] = {
        {"plain", "/photos/a b.png", "/photos/a b.png"},
        {"backslashes stay", "C:\\pics\\a.png", "C:\\pics\\a.png"},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
        {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"UTF-8 passes", "caf\xC3\xA9 \xE2\x96\xB6 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x96\xB6 \xF0\x9F\x93\xB7"},
        {"C1 control as UTF-8",
         "a\xC2\x9B"
         "31m",
         "a\\xc2\\x9b31m"},
        {"raw C1 byte",
         "a\x9b"
         "31m",
         "a\\x9b31m"},
        {"broken UTF-8", "a\xC3(\xFF", "a\\xc3(\\xff"},
        {"overlong form", "\xC0\xAF", "\\xc0\\xaf"},
        {"cut at the end", "a\xE2\x96", "a\\xe2\\x96"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::EscapeControls(c.text), c.want);
    }
}

}  // namespace
