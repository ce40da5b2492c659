/*
 * Tables of inputs and wanted results for cleaning and joining slash paths; the functions get only
 * text, and a backslash is an ordinary character to them.
 */
#include "app/util/slash_path.hpp"

#include <gtest/gtest.h>

namespace {

// ".." takes away the part before it, and stays where none is left: "a/../.." becomes "..". At the
// root it is dropped.
TEST(CleanSlashPath, FollowsTheLexicalRules) {
    const struct {
        std::string_view in, want;
    } cases[] = {
        {"", "."},         {"/", "/"},          {"a//b", "a/b"},
        {"a/./b", "a/b"},  {"a/b/../c", "a/c"}, {"/../a", "/a"},
        {"../a/..", ".."}, {"a/b/", "a/b"},     {"C:\\work/src", "C:\\work/src"},
        {"./", "."},       {"a/../..", ".."},   {"/tmp/backup/RDpceC5qcGc=", "/tmp/backup/RDpceC5qcGc="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(util::CleanSlashPath(c.in), c.want);
    }
}

TEST(JoinSlashPath, IgnoresEmptyPartsAndCleans) {
    // Cleaning follows the join, so "cache/.." vanishes. Two empty parts stay empty and do not
    // become ".".
    const struct {
        std::string_view first, second, want;
    } cases[] = {
        {"", "src", "src"},
        {"/a/b/", "src", "/a/b/src"},
        {"C:\\work", "src", "C:\\work/src"},
        {"/tmp", "backup", "/tmp/backup"},
        {"", "", ""},
        {"cache/..", "backup", "backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + std::string(c.second));
        EXPECT_EQ(util::JoinSlashPath(c.first, c.second), c.want);
    }
}

}  // namespace
