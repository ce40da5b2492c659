// The image tools the real binary starts: they get nothing of the service,
// die with it however it ends, and what they leave behind is tidied up.
#include <signal.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/velk_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Post;
using testing_support::Get;
using testing_support::ReadFile;
using testing_support::VelkService;
using testing_support::WriteFile;

std::vector<std::string> WorkingCopies(const testing_support::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename();
        if (name.find("velk-") != std::string::npos) names.push_back(name);
    }
    return names;
}

bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ToolProcesses, InheritNoDescriptorOfTheService) {
    VelkService service;
    const std::string fds = service.tools.Dir() / "fds";
    service.tools.AddShrinking(1);
    service.tools.Add("pngquant-mod", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + fds + "'; exit 25");
    service.Start();
    WriteFile(service.images / "a.png", testing_support::PaddedPng(100).bytes);
    ASSERT_EQ(Post(service.port, "/include", R"({"paths":["a.png"]})").status, 200u);
    ASSERT_TRUE(service.WaitForCount("compress !!! ", 1));
    const std::string open = ReadFile(fds);
    // Standard input, output and error, and what the shell opened itself:
    // its script, the file it writes to, a copy of its output.
    EXPECT_EQ(open.find("socket:"), std::string::npos) << open;
    EXPECT_LE(testing_support::Lines(open).size(), 5u) << open;
}

TEST(ToolProcesses, DieWithTheServiceAndTheirLeftOversGoWithTheNextInclude) {
    const struct { std::string name; int signal; bool toolsChildrenToo; } cases[] = {
        {"killed", SIGKILL, false},
        {"asked to stop", SIGTERM, true},
        {"interrupted", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelkService service;
        const std::string toolPid = service.tools.Dir() / "pid";
        const std::string childPid = service.tools.Dir() / "child";
        service.tools.AddShrinking(1);
        // The tool starts a program of its own, as a shell script would.
        service.tools.Add("pngquant-mod", "sleep 120 & echo $! > '" + childPid + "'; echo $$ > '" + toolPid + "'; wait");
        service.Start();
        WriteFile(service.images / "a.png", testing_support::PaddedPng(100).bytes);
        ASSERT_EQ(Post(service.port, "/include", R"({"paths":["a.png"]})").status, 200u);
        ASSERT_TRUE(WaitForFile(toolPid));
        const pid_t tool = std::stoi(ReadFile(toolPid));
        const pid_t child = std::stoi(ReadFile(childPid));
        const std::vector<std::string> leftOver = WorkingCopies(service.images);
        ASSERT_FALSE(leftOver.empty());

        service.process->Signal(c.signal);
        ASSERT_TRUE(service.process->Wait(10s).has_value());
        EXPECT_TRUE(testing_support::ProcessEnds(tool, 10s));
        if (c.toolsChildrenToo) {
            EXPECT_TRUE(testing_support::ProcessEnds(child, 10s));
        }
        ::kill(child, SIGKILL);

        // Nothing holds the port: the service starts again at once, and the
        // next include of the folder removes the dead run's working copy.
        service.tools.AddShrinking(1 << 30);
        service.Start();
        ASSERT_EQ(Post(service.port, "/include", json{{"paths", {service.images.Path().string()}}}.dump()).status,
                  200u);
        for (const auto& name : leftOver) EXPECT_FALSE(std::filesystem::exists(service.images / name)) << name;
        // The new run compresses the image again; once it is done, nothing of ours is left.
        ASSERT_TRUE(service.WaitForCount("compress !!! ", 1));
        EXPECT_EQ(WorkingCopies(service.images), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(service.images / "a.png"), testing_support::PaddedPng(100).bytes);
    }
}

TEST(Stop, ASignalDuringABatchEndsTheToolsAndLeavesEveryImageAsItWas) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        VelkService service;
        const std::string started = service.tools.Dir() / "started";
        service.tools.AddShrinking(1);
        // Each run tells it has begun, then takes far longer than the test.
        service.tools.Add("pngquant-mod", "echo $$ >> '" + started + "'; sleep 120 & wait");
        service.Start();
        const std::string original = testing_support::PaddedPng(100).bytes;
        for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) WriteFile(service.images / name, original);
        ASSERT_EQ(Post(service.port, "/include", json{{"paths", {service.images.Path().string()}}}.dump()).status,
                  200u);
        ASSERT_TRUE(WaitForFile(started));

        service.process->Signal(signal);
        EXPECT_EQ(service.process->Wait(10s), std::optional<int>(0)) << service.process->Stderr();
        EXPECT_NE(service.process->Stdout().find("Server Stopping..."), std::string::npos);
        for (const auto& line : testing_support::Lines(ReadFile(started))) {
            EXPECT_TRUE(testing_support::ProcessEnds(std::stoi(line), 10s)) << "tool " << line;
        }
        // Every compression under way failed, and each took its working copy with it.
        EXPECT_EQ(WorkingCopies(service.images), std::vector<std::string>{});
        for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
            EXPECT_EQ(ReadFile(service.images / name), original) << name;
        }
        // The port is free at once.
        service.Start();
        EXPECT_EQ(testing_support::Get(service.port, "/info").status, 200u);
    }
}

}  // namespace
