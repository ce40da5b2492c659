// The debug log file of the real binary. Its name is fixed, so every test
// that may write it holds the same ctest resource lock.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Lines;

struct RunningVelk {
    int port;
    std::unique_ptr<ChildProcess> process;
};

RunningVelk StartVelk(std::optional<std::string> debug) {
    const int port = testing_support::FreePort();
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELK_BINARY, "-port", std::to_string(port)},
        std::vector<std::pair<std::string, std::optional<std::string>>>{{"GOPATH", std::nullopt},
                                                                        {"velk_debug", std::move(debug)}});
    EXPECT_TRUE(testing_support::WaitUntilServing(port, 10s)) << process->Stderr();
    return {port, std::move(process)};
}

TEST(Velk, InDebugModeWritesEveryLineToTheLogFileFirst) {
    constexpr const char* kLogFile = "/tmp/log.txt";
    struct stat before{};
    const bool existed = ::lstat(kLogFile, &before) == 0;
    if (existed && !S_ISREG(before.st_mode)) GTEST_SKIP() << kLogFile << " is not a regular file here";
    const auto sizeBefore = existed ? std::filesystem::file_size(kLogFile) : 0;

    const RunningVelk velk = StartVelk("0");
    // The announcement runs on a thread of its own, beside the server that
    // logs the test's /info: each may come first.
    ASSERT_TRUE(velk.process->WaitForStdout("\"/info\"", 5s));
    ASSERT_TRUE(velk.process->WaitForStdout("port=", 5s));
    const std::string console = velk.process->Stdout();
    EXPECT_NE(console.find("Debug:true}"), std::string::npos);
    EXPECT_NE(velk.process->Stderr().find("Listening and serving HTTP on"), std::string::npos);

    // Other runs may append meanwhile; our lines stand in the file in order.
    std::ifstream file(kLogFile, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(sizeBefore));
    const std::string appended((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& line : Lines(console)) {
        if (!line.empty()) {
            EXPECT_NE(appended.find(line), std::string::npos) << line;
        }
    }
}

TEST(Velk, OutsideDebugModeLeavesTheLogFileAlone) {
    constexpr const char* kLogFile = "/tmp/log.txt";
    std::error_code ec;
    const auto sizeBefore = std::filesystem::file_size(kLogFile, ec);
    const bool existed = !ec;
    const RunningVelk velk = StartVelk(std::nullopt);
    // Both kinds of line are on the console, so they would be in the file
    // by now: a line goes to the file first.
    ASSERT_TRUE(velk.process->WaitForStdout("port=", 5s));
    ASSERT_TRUE(velk.process->WaitForStdout("\"/info\"", 5s));
    const auto sizeAfter = std::filesystem::file_size(kLogFile, ec);
    EXPECT_EQ(!ec, existed);
    if (existed) {
        EXPECT_EQ(sizeAfter, sizeBefore);
    }
}

}  // namespace
