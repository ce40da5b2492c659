// The image tools the real binary starts: they get nothing of the service,
// die with it however it ends, and what they leave behind is tidied up.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/tool_pipe.hpp"
#include "tests/support/velk_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Get;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::VelkService;
using testing_support::WriteFile;

std::vector<std::string> WorkingCopies(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.find("velk-") != std::string::npos) names.push_back(name);
    }
    return names;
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

TEST(ToolProcesses, DieWithTheServiceAndTheirLeftOversGoWithTheNextStart) {
    const struct {
        std::string name;
        int signal;
        bool toolsChildrenToo;
    } cases[] = {
        {"killed", SIGKILL, false},
        {"asked to stop", SIGTERM, true},
        {"interrupted", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelkService service;
        testing_support::ToolPipe pids;
        service.tools.AddShrinking(1);
        // The tool starts a program of its own, as a shell script would.
        service.tools.Add("pngquant-mod", "sleep 120 & " + pids.Tell("$$ $!") + "; wait");
        service.Start();
        WriteFile(service.images / "a.png", testing_support::PaddedPng(100).bytes);
        ASSERT_EQ(Post(service.port, "/include", R"({"paths":["a.png"]})").status, 200u);
        const std::optional<std::string> told = pids.ReadLine();
        ASSERT_TRUE(told.has_value());
        pid_t tool = 0;
        pid_t child = 0;
        ASSERT_EQ(std::sscanf(told->c_str(), "%d %d", &tool, &child), 2) << *told;
        // The tools work in the cache's own work folder, never beside the image.
        EXPECT_EQ(WorkingCopies(service.images.Path()), std::vector<std::string>{});
        const std::vector<std::string> leftOver = WorkingCopies(service.cache / "work");
        ASSERT_FALSE(leftOver.empty());

        service.process->Signal(c.signal);
        ASSERT_TRUE(service.process->Wait(10s).has_value());
        EXPECT_TRUE(testing_support::ProcessEnds(tool, 10s));
        if (c.toolsChildrenToo) {
            EXPECT_TRUE(testing_support::ProcessEnds(child, 10s));
        }
        ::kill(child, SIGKILL);

        // Nothing holds the port: the service starts again at once, and
        // removes the dead run's working copy as it starts.
        service.tools.AddShrinking(1 << 30);
        service.Start();
        for (const auto& name : leftOver)
            EXPECT_FALSE(std::filesystem::exists(service.cache / ("work/" + name))) << name;
        ASSERT_EQ(Post(service.port, "/include", json{{"paths", {service.images.Path().string()}}}.dump()).status,
                  200u);
        // The new run compresses the image again; once it is done, nothing of
        // ours is left but its workers' own folders, which hold nothing of an image.
        ASSERT_TRUE(service.WaitForCount("compress !!! ", 1));
        EXPECT_EQ(WorkingCopies(service.images.Path()), std::vector<std::string>{});
        const std::string thisRun = ".velk-" + std::to_string(service.process->Pid()) + "-";
        for (const auto& name : WorkingCopies(service.cache / "work")) {
            EXPECT_EQ(name.rfind(thisRun, 0), 0u) << name;
            for (const auto& file : std::filesystem::recursive_directory_iterator(service.cache / ("work/" + name)))
                EXPECT_EQ(file.file_size(), 0u) << file.path();
        }
        EXPECT_EQ(ReadFile(service.images / "a.png"), testing_support::PaddedPng(100).bytes);
    }
}

TEST(Stop, ASignalDuringABatchEndsTheToolsAndLeavesEveryImageAsItWas) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        VelkService service;
        testing_support::ToolPipe started;
        service.tools.AddShrinking(1);
        // Each run tells it has begun, then takes far longer than the test.
        service.tools.Add("pngquant-mod", started.Tell("$$") + "; sleep 120 & wait");
        service.Start();
        const std::string original = testing_support::PaddedPng(100).bytes;
        for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) WriteFile(service.images / name, original);
        ASSERT_EQ(Post(service.port, "/include", json{{"paths", {service.images.Path().string()}}}.dump()).status,
                  200u);
        std::vector<std::string> tools;
        const auto first = started.ReadLine();
        ASSERT_TRUE(first.has_value());
        tools.push_back(*first);

        service.process->Signal(signal);
        EXPECT_EQ(service.process->Wait(10s), std::optional<int>(0)) << service.process->Stderr();
        EXPECT_NE(service.process->Stdout().find("Server Stopping..."), std::string::npos);
        // Tools the stop ended did not fail: no error is logged for them.
        EXPECT_EQ(service.Count("| ERRO "), 0) << service.process->Stdout();
        // The service ended once each of its runs had: any other run that
        // began before the stop has told so already.
        while (const auto more = started.ReadLine(std::chrono::milliseconds(0))) tools.push_back(*more);
        for (const auto& tool : tools) EXPECT_TRUE(testing_support::ProcessEnds(std::stoi(tool), 10s)) << tool;
        // Every compression under way failed, and each took its working copy with it.
        EXPECT_EQ(WorkingCopies(service.images.Path()), std::vector<std::string>{});
        for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
            EXPECT_EQ(ReadFile(service.images / name), original) << name;
        }
        // The port is free at once.
        service.Start();
        EXPECT_EQ(Get(service.port, "/info").status, 200u);
    }
}

}  // namespace
