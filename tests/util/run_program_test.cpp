// The environment a program is started with: ours, with the changes asked for.
#include "app/util/run_program.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::chrono::milliseconds kNoHurry = std::chrono::minutes(1);

// The entries of ours (VELK_TEST_...) that env, started with these changes, was given, in its order.
std::vector<std::string> Given(const std::vector<std::string>& changes) {
    const util::Result<util::ProgramExit> run =
        util::RunProgram("/usr/bin/env", {}, "", util::RunLimits{nullptr, kNoHurry}, changes);
    EXPECT_TRUE(run) << (run ? "" : run.Error().Text());
    if (!run) return {};
    EXPECT_EQ(run->exitStatus, 0) << run->standardError;
    std::vector<std::string> entries;
    std::istringstream lines(run->standardOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("VELK_TEST_")) entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(RunProgram, ChangesTakeThePlaceOfOurVariablesOrAreAdded) {
    ::setenv("VELK_TEST_KEPT", "kept", 1);
    ::setenv("VELK_TEST_CHANGED", "ours", 1);
    ::setenv("VELK_TEST_CHANGED_LONGER", "longer", 1);
    ::unsetenv("VELK_TEST_ADDED");
    using Entries = std::vector<std::string>;
    const struct {
        Entries changes;
        Entries given;
    } cases[] = {
        {{}, {"VELK_TEST_CHANGED=ours", "VELK_TEST_CHANGED_LONGER=longer", "VELK_TEST_KEPT=kept"}},
        // One entry for a changed name, never two; a name that only begins
        // like it is left alone.
        {{"VELK_TEST_CHANGED=theirs"},
         {"VELK_TEST_CHANGED=theirs", "VELK_TEST_CHANGED_LONGER=longer", "VELK_TEST_KEPT=kept"}},
        {{"VELK_TEST_ADDED=new", "VELK_TEST_CHANGED="},
         {"VELK_TEST_ADDED=new", "VELK_TEST_CHANGED=", "VELK_TEST_CHANGED_LONGER=longer", "VELK_TEST_KEPT=kept"}},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(Given(example.changes), example.given) << testing::PrintToString(example.changes);
    }
    ::unsetenv("VELK_TEST_KEPT");
    ::unsetenv("VELK_TEST_CHANGED");
    ::unsetenv("VELK_TEST_CHANGED_LONGER");
}

}  // namespace
