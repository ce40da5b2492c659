// The tool runner against small fake tools that the tests write themselves.
#include "app/util/img/compress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::FakeTools;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Tools, RunWithTheirFixedCommandLinesInTheToolsFolder) {
    const FakeTools tools;
    const TempDir images;
    const std::string path = images / "with space/a=b.png";
    const std::string folder = tools.Dir().Path().string();
    const struct {
        std::string name;
        img::ToolResult (*run)(const std::string&);
        std::vector<std::string> arguments;
    } cases[] = {
        {"pngquant-mod", img::Pngquant, {path, "--output=" + path, "--quality=10-98", "-f"}},
        {"advpng", img::Advpng, {"-z", "-3", path}},
        {"advdef", img::Advdef, {"-z", "-3", path}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.Add(c.name, "printf 'report'");
        const img::ToolResult result = c.run(path);
        EXPECT_FALSE(result.error) << result.error.Text();
        EXPECT_EQ(result.bytes, "report");
        std::string want = folder + "\n";
        for (const auto& argument : c.arguments) want += argument + "\n";
        EXPECT_EQ(tools.Args(c.name), want);
    }
}

TEST(Tools, ReportEveryOutcomeAsTheServiceExpects) {
    const FakeTools tools;
    const std::string exe = tools.Dir() / "advpng.exe";
    const struct {
        std::string name;
        std::string body;
        std::string bytes;
        std::string error;  // empty: success
        std::string logged;
    } cases[] = {
        {"silent success", "exit 0", "", "", ""},
        {"output only", "printf 'a'", "a", "", ""},
        {"exit status 2, silent", "exit 2", "", "exit status 2", "[CMD] " + exe + " : "},
        {"exit status with stderr", "echo 'bad' >&2; exit 3", "", "exit status 3", "[CMD] " + exe + " : bad"},
        {"warning on success", "printf 'AB'; echo 'just a warning' >&2", "just a warning\n", "just a warning\n",
         "[TOOL] Err " + exe + " : [65 66]"},
        {"warning, no output", "echo 'w' >&2", "w\n", "w\n", "[TOOL] Err " + exe + " : []"},
        {"killed", "kill -9 $$", "", "signal: killed", "[CMD] " + exe + " : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.Add("advpng", c.body);
        const testing_support::LogCapture log;
        const img::ToolResult result = img::Advpng("/img/a.png");
        EXPECT_EQ(result.bytes, c.bytes);
        EXPECT_EQ(result.error.Text(), c.error);
        EXPECT_EQ(static_cast<bool>(result.error), !c.error.empty());
        if (c.logged.empty()) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
            EXPECT_EQ(log.Count("ERRO"), 1);
        }
    }
}

TEST(Tools, AMissingExecutableOrFolderIsAStartFailure) {
    const FakeTools tools;
    const testing_support::LogCapture log;
    const img::ToolResult missing = img::Advdef("/img/a.png");
    ASSERT_TRUE(missing.error);
    EXPECT_NE(missing.error.Text().find(tools.Dir() / "advdef.exe"), std::string::npos) << missing.error.Text();
    EXPECT_EQ(log.Count("[CMD] " + (tools.Dir() / "advdef.exe") + " : "), 1);

    conf::Config.BinDir = tools.Dir() / "no-such-folder";
    EXPECT_TRUE(img::Advdef("/img/a.png").error);
}

TEST(Tools, ARelativeToolsFolderIsFoundFromOurWorkingDirectory) {
    const FakeTools tools;
    tools.Add("advdef", "printf ok");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(tools.Dir().Path().parent_path());
    conf::Config.BinDir = "./" + tools.Dir().Path().filename().string();
    const img::ToolResult result = img::Advdef("x.png");
    std::filesystem::current_path(previous);
    EXPECT_FALSE(result.error) << result.error.Text();
    EXPECT_EQ(result.bytes, "ok");
    EXPECT_EQ(tools.Args("advdef").substr(0, tools.Args("advdef").find('\n')), tools.Dir().Path().string());
}

TEST(Tools, BigOutputOnBothPipesDoesNotDeadlock) {
    const FakeTools tools;
    // 1 MiB to each pipe, far beyond what a pipe buffers, interleaved.
    tools.Add("advpng", "i=0; while [ $i -lt 64 ]; do head -c 16384 /dev/zero; head -c 16384 /dev/zero >&2; "
                        "i=$((i+1)); done");
    const img::ToolResult result = img::Advpng("/img/a.png");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.bytes.size(), 1u << 20);  // standard error, as the error's text
    EXPECT_EQ(result.error.Text().size(), 1u << 20);
}

TEST(Cjpeg, WritesTheToolsOutputOverTheFileOnlyOnSuccess) {
    const FakeTools tools;
    const TempDir images;
    const std::string path = images / "photo.jpg";
    const struct { std::string name, body, want; bool fails; } cases[] = {
        {"success", "printf 'NEW JPEG'", "NEW JPEG", false},
        {"exit status", "printf 'partial'; exit 1", "ORIGINAL JPEG BYTES", true},
        {"warning", "printf 'NEW'; echo 'Corrupt JPEG data' >&2", "ORIGINAL JPEG BYTES", true},
        {"nothing written", "exit 0", "ORIGINAL JPEG BYTES", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, "ORIGINAL JPEG BYTES");
        tools.Add("cjpeg-mod", c.body);
        const img::ToolResult result = img::Cjpeg(path);
        EXPECT_EQ(static_cast<bool>(result.error), c.fails) << result.error.Text();
        EXPECT_EQ(ReadFile(path), c.want);
    }
    EXPECT_EQ(tools.Args("cjpeg-mod"), tools.Dir().Path().string() +
                                           "\n-optimize\n-quality\n67\n-sample\n1x1\n-quant-table\n3\n" + path + "\n");
}

}  // namespace
