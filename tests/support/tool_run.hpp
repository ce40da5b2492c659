#pragma once
// Runs a command-line program to its end, as a test of the program itself
// does: its exit status and all it printed. A run that does not end within
// its bound fails the test (and the program is killed) instead of hanging it.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ToolRun {
    int status = -1;  // -signal when a signal ended it; -1 too when it did not end
    std::string out;
    std::string err;
};

struct ToolRunSetting {
    // Empty: the test's own.
    std::string workingDirectory = {};
    // Variables to set (value) or unset (nullopt) for the program.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
    std::chrono::milliseconds bound = std::chrono::minutes(2);
};

// argv[0] is the program's path.
ToolRun RunTool(const std::vector<std::string>& argv, const ToolRunSetting& setting = {});

}  // namespace testing_support
