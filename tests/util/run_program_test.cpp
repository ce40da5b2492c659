// The environment a program is started with: ours, with the changes asked for.
#include "app/util/run_program.hpp"

#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::chrono::milliseconds kNoHurry = std::chrono::minutes(1);

// What /bin/sh prints for script, in an environment with changes.
std::string Printed(const std::string& script, const std::vector<std::string>& changes) {
    const util::Result<util::ProgramExit> run =
        util::RunProgram("/bin/sh", {"-c", script}, "", util::RunLimits{nullptr, kNoHurry}, changes);
    EXPECT_TRUE(run) << (run ? "" : run.Error().Text());
    if (!run) return {};
    EXPECT_EQ(run->exitStatus, 0) << run->standardError;
    return run->standardOutput;
}

TEST(RunProgram, ChangesTakeThePlaceOfOurVariablesOrAreAdded) {
    ::setenv("VELK_TEST_KEPT", "kept", 1);
    ::setenv("VELK_TEST_CHANGED", "ours", 1);
    ::setenv("VELK_TEST_CHANGED_LONGER", "longer", 1);
    ::unsetenv("VELK_TEST_ADDED");
    const std::string script =
        "printf '%s|%s|%s|%s|' \"$VELK_TEST_KEPT\" \"$VELK_TEST_CHANGED\" \"$VELK_TEST_CHANGED_LONGER\" "
        "\"$VELK_TEST_ADDED\"; env | grep -c '^VELK_TEST_CHANGED='";
    const struct {
        std::vector<std::string> changes;
        std::string printed;
    } cases[] = {
        {{}, "kept|ours|longer||1\n"},
        // One entry for a changed name, never two; a name that only begins
        // like it is left alone.
        {{"VELK_TEST_CHANGED=theirs"}, "kept|theirs|longer||1\n"},
        {{"VELK_TEST_ADDED=new", "VELK_TEST_CHANGED="}, "kept||longer|new|1\n"},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(Printed(script, example.changes), example.printed) << testing::PrintToString(example.changes);
    }
    ::unsetenv("VELK_TEST_KEPT");
    ::unsetenv("VELK_TEST_CHANGED");
    ::unsetenv("VELK_TEST_CHANGED_LONGER");
}

}  // namespace
