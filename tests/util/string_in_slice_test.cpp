/*
 * Checks that StringInSlice finds only whole, equal strings: case, a shorter or a longer text make
 * a difference.
 */
#include <gtest/gtest.h>

#include "app/util/string_in_slice.hpp"

namespace {

TEST(StringInSlice, MatchesWholeStringsByteForByte) {
    const std::vector<std::string> names{"sRGB", "gAMA", "iCCP"};
    const struct {
        std::string_view text;
        bool want;
    } cases[] = {
        {"iCCP", true}, {"iccp", false}, {"ICCP", false}, {"iCC", false}, {"iCCPx", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::StringInSlice(c.text, names), c.want);
    }
    EXPECT_FALSE(util::StringInSlice("", {}));
    // The explicit length of 3 keeps the NUL and the "b" behind it in both strings.
    EXPECT_TRUE(util::StringInSlice(std::string_view("a\0b", 3), {std::string("a\0b", 3)}));
}

}  // namespace
