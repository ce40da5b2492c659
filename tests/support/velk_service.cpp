/*
 * Builds the service's command line from the struct's fields, launches it, and searches the
 * console output it has captured. Start has to come first, since it makes the process that Count
 * and WaitForCount read from. A service that is not serving within ten seconds fails the test,
 * with its stderr as the message.
 */
#include "tests/support/velk_service.hpp"

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/wait.hpp"

namespace testing_support {

void VelkService::Start(const std::string& toolsFolder) {
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(),
                {VELK_BINARY, "-port", std::to_string(port), "-binDir",
                 toolsFolder.empty() ? tools.Dir().Path().string() : toolsFolder, "-cacheDir", cache.Path().string()});
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // Without debug, velk_debug is unset rather than left alone, so a value in the test's own
    // environment does not reach the service.
    process =
        std::make_unique<ChildProcess>(std::move(argv),
                                       std::vector<std::pair<std::string, std::optional<std::string>>>{
                                           {"velk_debug", debug ? std::optional<std::string>("1") : std::nullopt}},
                                       images.Path().string());
    EXPECT_TRUE(WaitUntilServing(port, std::chrono::seconds(10))) << process->Stderr();
}

int VelkService::Count(const std::string& text) const {
    int count = 0;
    const std::string out = process->Stdout();
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    return count;
}

bool VelkService::WaitForCount(const std::string& text, int count, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Count(text) >= count; }, timeout);
}

}  // namespace testing_support
