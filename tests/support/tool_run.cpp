/*
 * Waits for a ChildProcess up to the setting's bound; with no status by then it records a test
 * failure and returns an empty ToolRun, status -1.
 */
#include "tests/support/tool_run.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace testing_support {

ToolRun RunTool(const std::vector<std::string>& argv, const ToolRunSetting& setting) {
    ChildProcess child(argv, setting.environment, setting.workingDirectory);
    const auto status = child.Wait(setting.bound);
    if (!status) {
        ADD_FAILURE() << argv.at(0) << " did not finish";
        return {};
    }
    return {*status, child.Stdout(), child.Stderr()};
}

}  // namespace testing_support
