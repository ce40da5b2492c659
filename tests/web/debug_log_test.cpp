// The debug log file of the real binary: in the private cache folder, never
// in a place that other accounts share.
#include <sys/stat.h>
#include <unistd.h>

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
using testing_support::ReadFile;
using testing_support::TempDir;

std::unique_ptr<ChildProcess> StartVelk(int port, const std::string& cacheDir, std::optional<std::string> debug) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{VELK_BINARY, "-port", std::to_string(port), "-cacheDir", cacheDir},
        std::vector<std::pair<std::string, std::optional<std::string>>>{{"GOPATH", std::nullopt},
                                                                        {"velk_debug", std::move(debug)}});
}

TEST(Velk, InDebugModeWritesEveryLineToThePrivateLogFileFirst) {
    const TempDir cache;
    const std::string logFile = cache / "log.txt";
    // A run before ours: the file grows across runs.
    testing_support::WriteFile(logFile, "an earlier run\n");
    ::chmod(logFile.c_str(), 0600);

    const int port = testing_support::FreePort();
    const auto velk = StartVelk(port, cache.Path().string(), "0");
    ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk->Stderr();
    // The announcement runs on a thread of its own, beside the server that
    // logs the test's /info: each may come first.
    ASSERT_TRUE(velk->WaitForStdout("\"/info\"", 5s));
    ASSERT_TRUE(velk->WaitForStdout("port=", 5s));
    const std::string console = velk->Stdout();
    EXPECT_NE(console.find("Debug:true}"), std::string::npos);
    EXPECT_NE(velk->Stderr().find("Listening and serving HTTP on"), std::string::npos);

    const std::string written = ReadFile(logFile);
    EXPECT_EQ(written.rfind("an earlier run\n", 0), 0u);
    for (const auto& line : Lines(console)) {
        if (!line.empty()) {
            EXPECT_NE(written.find(line), std::string::npos) << line;
        }
    }
    struct stat status {};
    ASSERT_EQ(::stat(logFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(Velk, OutsideDebugModeWritesNoLogFile) {
    const TempDir cache;
    const int port = testing_support::FreePort();
    const auto velk = StartVelk(port, cache.Path().string(), std::nullopt);
    ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk->Stderr();
    ASSERT_TRUE(velk->WaitForStdout("port=", 5s));
    ASSERT_TRUE(velk->WaitForStdout("\"/info\"", 5s));
    EXPECT_FALSE(std::filesystem::exists(cache / "log.txt"));
}

// Another account may make the log's name lead elsewhere; velk then does not
// start rather than write the user's paths there.
TEST(Velk, InDebugModeRefusesALinkInTheLogFilesPlace) {
    const TempDir cache;
    std::filesystem::create_symlink(cache / "elsewhere", cache / "log.txt");
    const int port = testing_support::FreePort();
    const auto velk = StartVelk(port, cache.Path().string(), "1");
    EXPECT_EQ(velk->Wait(10s), std::optional<int>(2));
    EXPECT_NE(velk->Stderr().find("log.txt"), std::string::npos) << velk->Stderr();
    EXPECT_FALSE(std::filesystem::exists(cache / "elsewhere"));
}

}  // namespace
