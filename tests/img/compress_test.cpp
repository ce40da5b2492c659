// The tool runner against small fake tools that the tests write themselves.
#include "app/img/compress.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_pipe.hpp"

namespace {

using testing_support::FakeTools;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Far longer than any fake tool here takes, unless it is meant to be stopped.
constexpr std::chrono::milliseconds kNoHurry = std::chrono::minutes(2);

// Every row pairs a tool and its settings with the exact arguments the fake should record, in
// order. The rows with {} expect what Balanced with metadata kept gives: cjpeg gets -quality 67
// and no -strip. Dropping the metadata adds one flag just before the path, spelled --strip for
// advpng and advdef but -strip for cjpeg.
TEST(Tools, RunWithEachProfilesCommandLinesInTheToolsFolder) {
    const FakeTools tools;
    const TempDir images;
    // The space in the folder and the equals sign in the name would show up in the recorded
    // arguments if the runner split or re-quoted the path on its way to the tool.
    const std::string path = images / "with space/a=b.png";
    // The picture itself is not created by the test, but its folder has to exist: on success Cjpeg
    // writes the tool's output, here "report", to this path.
    std::filesystem::create_directory(images / "with space");
    const std::string folder = tools.Dir().Path().string();
    using ToolCall = util::Result<std::string> (img::ToolRunner::*)(const std::string&, std::chrono::milliseconds,
                                                                    const img::CompressionSettings&) const;
    using img::Profile;
    // The two JPEG lists differ only in the number after -quality, 67 against 55. The strip flag
    // and the path are appended row by row, so a change in their order fails the comparison.
    const std::vector<std::string> balancedJpeg{"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "9"};
    const std::vector<std::string> smallerJpeg{"-optimize", "-quality", "55", "-sample", "1x1", "-quant-table", "9"};
    // The list is taken by value, so appending to it leaves balancedJpeg and smallerJpeg as they
    // were for the next row.
    const auto with = [](std::vector<std::string> arguments, std::initializer_list<std::string> more) {
        arguments.insert(arguments.end(), more);
        return arguments;
    };
    const struct {
        std::string name;
        // The pointer's type selects the Pngquant that takes three parameters; another call in
        // this file passes a picture size as a fourth. Default arguments do not travel with a
        // member pointer, so the loop has to pass the settings every time.
        ToolCall run;
        img::CompressionSettings settings;
        std::vector<std::string> arguments;
    } cases[] = {
        {"pngquant-mod", &img::ToolRunner::Pngquant, {}, {path, "--output=" + path, "--quality=10-98", "-f"}},
        {"pngquant-mod",
         &img::ToolRunner::Pngquant,
         {Profile::Smaller, true},
         {path, "--output=" + path, "--quality=0-90", "-f"}},
        {"advpng", &img::ToolRunner::Advpng, {}, {"-z", "-3", path}},
        {"advpng", &img::ToolRunner::Advpng, {Profile::Lossless, false}, {"-z", "-3", "--strip", path}},
        {"advdef", &img::ToolRunner::Advdef, {}, {"-z", "-3", path}},
        {"advdef", &img::ToolRunner::Advdef, {Profile::Smaller, false}, {"-z", "-3", "--strip", path}},
        {"cjpeg-mod", &img::ToolRunner::Cjpeg, {}, with(balancedJpeg, {path})},
        {"cjpeg-mod", &img::ToolRunner::Cjpeg, {Profile::Balanced, false}, with(balancedJpeg, {"-strip", path})},
        {"cjpeg-mod", &img::ToolRunner::Cjpeg, {Profile::Smaller, true}, with(smallerJpeg, {path})},
        {"cjpeg-mod", &img::ToolRunner::Cjpeg, {Profile::Lossless, true}, {"-lossless", path}},
        {"cjpeg-mod", &img::ToolRunner::Cjpeg, {Profile::Lossless, false}, {"-lossless", "-strip", path}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::string(img::ProfileName(c.settings.profile)) +
                     (c.settings.keepMetadata ? "" : " strip"));
        tools.Add(c.name, "printf 'report'");
        const util::Result<std::string> result = (tools.Runner().*c.run)(path, kNoHurry, c.settings);
        ASSERT_TRUE(result) << result.Error().Text();
        EXPECT_EQ(*result, "report");
        // The record begins with the tools folder on a line of its own, followed by one line per
        // argument. An argument that holds a space therefore stays on one line, and a split one
        // would add a line.
        std::string want = folder + "\n";
        for (const auto& argument : c.arguments) want += argument + "\n";
        EXPECT_EQ(tools.Args(c.name), want);
    }
}

// Goes through all six settings, three profiles with metadata kept or dropped, and turns each into
// a key and back. If two settings shared a key, the one could not be told from the other by its
// key.
TEST(Tools, EachSettingHasAKeyOfItsOwnAndTheDefaultsKeepTheirs) {
    using img::Profile;
    std::vector<std::string> keys;
    for (const Profile profile : {Profile::Lossless, Profile::Balanced, Profile::Smaller}) {
        for (const bool keep : {true, false}) {
            const img::CompressionSettings settings{profile, keep};
            const std::string key = img::SettingsKey(settings);
            EXPECT_EQ(img::SettingsOfKey(key), settings) << key;
            // Counted before the key is added, so zero means that no earlier setting produced the
            // same key.
            EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << key;
            keys.push_back(key);
        }
    }
    EXPECT_EQ(img::SettingsKey({}), img::ToolSettings());
    // A key that matches no setting is read as the defaults instead of being an error.
    EXPECT_EQ(img::SettingsOfKey("anything else"), img::CompressionSettings{});
}

// A run succeeds only with exit status 0 and nothing on standard error. A warning alone makes it
// fail, with the warning as the error's text, and standard output goes to the log as byte values:
// "AB" becomes [65 66]. A bad exit status or a signal gives its own text as the error, and what
// the tool wrote to standard error appears only in the log line.
TEST(Tools, ReportEveryOutcomeAsTheServiceExpects) {
    const FakeTools tools;
    const std::string exe = tools.Dir() / "advpng.exe";
    const struct {
        std::string name;
        std::string body;
        std::string output;  // on success
        std::string error;   // empty: success
        std::string logged;
    } cases[] = {
        {"silent success", "exit 0", "", "", ""},
        {"output only", "printf 'a'", "a", "", ""},
        {"exit status 2, silent", "exit 2", "", "exit status 2", "[CMD] " + exe + " : "},
        {"exit status with stderr", "echo 'bad' >&2; exit 3", "", "exit status 3", "[CMD] " + exe + " : bad"},
        {"warning on success", "printf 'AB'; echo 'just a warning' >&2", "", "just a warning\n",
         "[TOOL] Err " + exe + " : [65 66]"},
        {"warning, no output", "echo 'w' >&2", "", "w\n", "[TOOL] Err " + exe + " : []"},
        {"killed", "kill -9 $$", "", "signal: killed", "[CMD] " + exe + " : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.Add("advpng", c.body);
        // A capture for each case, made after the tool is written, so the counts below cover this
        // one run.
        const testing_support::LogCapture log;
        const util::Result<std::string> result = tools.Runner().Advpng("/img/a.png", kNoHurry);
        EXPECT_EQ(result.Ok(), c.error.empty());
        // Read for successes too: their expected error text is empty, so one comparison serves
        // both outcomes.
        EXPECT_EQ(result.Error().Text(), c.error);
        if (result) {
            EXPECT_EQ(*result, c.output);
        }
        if (c.logged.empty()) {
            EXPECT_EQ(log.Text(), "");
        } else {
            EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
            // Counted apart from the line looked for above, so a second error line with another
            // text also fails the case.
            EXPECT_EQ(log.Count("ERRO"), 1);
        }
    }
}

TEST(Tools, AMissingExecutableOrFolderIsAStartFailure) {
    const FakeTools tools;
    const testing_support::LogCapture log;
    const util::Result<std::string> missing = tools.Runner().Advdef("/img/a.png", kNoHurry);
    ASSERT_FALSE(missing);
    // The error names the full path that was tried, which tells a wrong tools folder from a
    // missing tool.
    EXPECT_NE(missing.Error().Text().find(tools.Dir() / "advdef.exe"), std::string::npos) << missing.Error().Text();
    EXPECT_EQ(log.Count("[CMD] " + (tools.Dir() / "advdef.exe") + " : "), 1);

    // A runner can be built for a folder that does not exist; the failure comes only when a tool
    // is run.
    const img::ToolRunner nowhere(tools.Dir() / "no-such-folder");
    EXPECT_FALSE(nowhere.Advdef("/img/a.png", kNoHurry));
}

TEST(Tools, AfterAStopNoToolRunsAndTheRunningOnesEnd) {
    const FakeTools fake;
    // A runner of the test's own, because Stop changes it for good as far as this test goes: it
    // refuses the tool that is asked for afterwards.
    img::ToolRunner tools(fake.Dir().Path().string());
    // The tool tells it has started, then waits far longer than any test.
    testing_support::ToolPipe started;
    fake.Add("advpng", started.Tell("started") + "; sleep 600");
    // The call blocks until the tool ends, so it needs a thread of its own. With a deferred launch
    // it would not begin before get(), and the wait for "started" below would have nothing to
    // read.
    auto running = std::async(std::launch::async, [&tools] { return tools.Advpng("/img/a.png", kNoHurry); });
    // Stop must come while the tool is at work. Without this wait it could come before the tool's
    // start, and the run would be refused with "the service is stopping" instead of ending as
    // killed.
    EXPECT_EQ(started.ReadLine(), "started");
    tools.Stop();
    const util::Result<std::string> ended = running.get();
    EXPECT_EQ(ended.Error().Text(), "signal: killed");

    fake.Add("advdef", "printf ran");
    const util::Result<std::string> refused = tools.Advdef("/img/a.png", kNoHurry);
    EXPECT_EQ(refused.Error().Text(), "the service is stopping");
    // The error text alone would not prove that advdef stayed unstarted; the list of runs does, as
    // it holds advpng and nothing else.
    EXPECT_EQ(fake.Runs(), "advpng\n");
}

// The fake shell starts a sleep in the background, reports both process ids and then waits. If
// only the shell were killed at the limit, the sleep would live on for the rest of its two
// minutes, so the test checks that both processes are gone.
TEST(Tools, AToolPastItsTimeLimitIsStoppedWithAllItStarted) {
    const FakeTools tools;
    testing_support::ToolPipe pids;
    // A program of its own in its group, as a shell script would start.
    tools.Add("advpng", "sleep 120 & " + pids.Tell("$$ $!") + "; wait");
    const testing_support::LogCapture log;
    const util::Result<std::string> result = tools.Runner().Advpng("/img/a.png", std::chrono::seconds(1));
    EXPECT_EQ(result.Error().Text(), "advpng ran longer than 1 s and was stopped");
    EXPECT_EQ(log.Count("[CMD] " + (tools.Dir() / "advpng.exe")), 1) << log.Text();
    // Told before the run ended, if the tool got that far within its second.
    const std::optional<std::string> told = pids.ReadLine(std::chrono::seconds(5));
    ASSERT_TRUE(told.has_value()) << "the limit passed before the tool had started its child";
    pid_t tool = 0;
    pid_t child = 0;
    // Both numbers must be read before going on: "$$" is the shell and "$!" the sleep it started.
    // If child kept its 0, the kill at the end would signal the test's own process group.
    ASSERT_EQ(std::sscanf(told->c_str(), "%d %d", &tool, &child), 2) << *told;
    // Ending is given up to ten seconds, since a killed process need not have vanished at the
    // moment the run returns.
    EXPECT_TRUE(testing_support::ProcessEnds(tool, std::chrono::seconds(10)));
    EXPECT_TRUE(testing_support::ProcessEnds(child, std::chrono::seconds(10)));
    ::kill(child, SIGKILL);
}

// Here exec puts the sleep in the shell's place, so the tool is a single process, unlike in the
// test before. All four methods have to apply the limit they are given, and none may leave the
// picture changed.
TEST(Tools, EachRunIsStoppedAtTheLimitItIsGiven) {
    const FakeTools tools;
    const TempDir images;
    const std::string path = images / "photo.jpg";
    const auto quick = std::chrono::milliseconds(100);
    const struct {
        std::string name, body;
        util::Result<std::string> (img::ToolRunner::*run)(const std::string&, std::chrono::milliseconds,
                                                          const img::CompressionSettings&) const;
    } cases[] = {
        {"pngquant-mod", "exec sleep 120", &img::ToolRunner::Pngquant},
        {"advpng", "exec sleep 120", &img::ToolRunner::Advpng},
        {"advdef", "exec sleep 120", &img::ToolRunner::Advdef},
        {"cjpeg-mod", "printf 'partial'; exec sleep 120", &img::ToolRunner::Cjpeg},
        // Its output closed, nothing tells that it is still at work.
        {"advdef", "exec sleep 120 >&- 2>&-", &img::ToolRunner::Advdef},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.body);
        WriteFile(path, "ORIGINAL JPEG BYTES");
        tools.Add(c.name, c.body);
        const util::Result<std::string> result = (tools.Runner().*c.run)(path, quick, {});
        // The limit is printed in seconds without needless digits: 100 ms reads "0.1 s", while the
        // one-second limit of the test above reads "1 s".
        EXPECT_EQ(result.Error().Text(), c.name + " ran longer than 0.1 s and was stopped");
        // This matters most for cjpeg, which has already printed "partial" when it is stopped:
        // output from a run that did not finish must not reach the file.
        EXPECT_EQ(ReadFile(path), "ORIGINAL JPEG BYTES");
    }
}

TEST(Tools, ARelativeToolsFolderIsFoundFromOurWorkingDirectory) {
    const FakeTools tools;
    tools.Add("advdef", "printf ok");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(tools.Dir().Path().parent_path());
    // Built while the working directory is the parent of the tools folder, the one place from
    // which this relative path leads to it.
    const img::ToolRunner relative("./" + tools.Dir().Path().filename().string());
    // Moved back before the run, so the tool is found only if the runner settled the full path
    // when it was built and not when it starts the tool.
    std::filesystem::current_path(previous);
    const util::Result<std::string> result = relative.Advdef("x.png", kNoHurry);
    ASSERT_TRUE(result) << result.Error().Text();
    EXPECT_EQ(*result, "ok");
    // The first recorded line, up to the newline, is the folder; it must be the absolute path
    // although the runner was given a relative one.
    EXPECT_EQ(tools.Args("advdef").substr(0, tools.Args("advdef").find('\n')), tools.Dir().Path().string());
}

TEST(Tools, BigOutputOnBothPipesDoesNotDeadlock) {
    const FakeTools tools;
    // 1 MiB to each pipe, far beyond what a pipe buffers, interleaved.
    tools.Add("advpng",
              "i=0; while [ $i -lt 64 ]; do head -c 16384 /dev/zero; head -c 16384 /dev/zero >&2; "
              "i=$((i+1)); done");
    // If the runner read one pipe to its end before the other, the tool would block writing to the
    // full one while the runner waited for it, and neither would move. Both have to be drained
    // together.
    const util::Result<std::string> result = tools.Runner().Advpng("/img/a.png", kNoHurry);
    ASSERT_FALSE(result);
    // 64 rounds of 16384 bytes make 1048576, so the whole of standard error is kept and not cut
    // short.
    EXPECT_EQ(result.Error().Text().size(), 1u << 20);  // standard error, as the error's text
}

// The tool prints the new picture on standard output and the runner stores it, so the runner alone
// decides whether the original is replaced. An exit status of 0 is not enough: a warning keeps the
// original, and so does empty output, which would otherwise leave an empty file.
TEST(Cjpeg, WritesTheToolsOutputOverTheFileOnlyOnSuccess) {
    const FakeTools tools;
    const TempDir images;
    const std::string path = images / "photo.jpg";
    const struct {
        std::string name, body, want;
        bool fails;
    } cases[] = {
        {"success", "printf 'NEW JPEG'", "NEW JPEG", false},
        {"exit status", "printf 'partial'; exit 1", "ORIGINAL JPEG BYTES", true},
        {"warning", "printf 'NEW'; echo 'Corrupt JPEG data' >&2", "ORIGINAL JPEG BYTES", true},
        {"nothing written", "exit 0", "ORIGINAL JPEG BYTES", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the successful one replaces it.
        WriteFile(path, "ORIGINAL JPEG BYTES");
        tools.Add("cjpeg-mod", c.body);
        const util::Result<std::string> result = tools.Runner().Cjpeg(path, kNoHurry);
        EXPECT_EQ(!result, c.fails) << result.Error().Text();
        EXPECT_EQ(ReadFile(path), c.want);
    }
    // Four runs have gone by, yet the record equals a single command line: each run's arguments
    // replace those of the run before.
    EXPECT_EQ(tools.Args("cjpeg-mod"),
              tools.Dir().Path().string() + "\n-optimize\n-quality\n67\n-sample\n1x1\n-quant-table\n9\n" + path + "\n");
}

}  // namespace

namespace {

// The fakes write down the environment they were started with, so the test sees what the runner
// passes on and not merely what it was asked to do.
TEST(Tools, PngquantTakesOneThreadForASmallPictureAndNoToolSpinsWhileItWaits) {
    const FakeTools tools;
    const std::string seen = tools.Dir() / "environment";
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist; one set to
    // nothing would print as nothing. Each run appends a line with the tool's path and the two
    // values.
    const std::string body =
        "printf '%s %s %s\\n' \"$0\" \"${OMP_NUM_THREADS-unset}\" \"${OMP_WAIT_POLICY-unset}\" >> '" + seen + "'";
    for (const std::string name : {"pngquant-mod", "advpng", "advdef", "cjpeg-mod"}) tools.Add(name, body);
    // The service's own environment, whatever the one the tests run in.
    ::unsetenv("OMP_NUM_THREADS");
    ::setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
    const img::ToolRunner& runner = tools.Runner();
    // The first two pictures get one thread, the larger of them with 999 x 1000 = 999000 pixels.
    // At 1000 x 1000 = 1000000 the variable is left out and the tool decides for itself.
    const struct {
        img::ImageSize picture;
        std::string threads;
    } cases[] = {
        {{64, 48}, "1"},
        {{999, 1000}, "1"},
        {{1000, 1000}, "unset"},
        // A size not known: the tool's own choice.
        {{}, "unset"},
    };
    for (const auto& example : cases) {
        // The fakes append, so without this the comparison below would also see the lines of
        // earlier cases.
        std::filesystem::remove(seen);
        ASSERT_TRUE(runner.Pngquant("/img/a.png", kNoHurry, {}, example.picture));
        const std::string exe = tools.Dir() / "pngquant-mod.exe";
        // PASSIVE has to appear although the test's own environment says ACTIVE: the runner
        // replaces an inherited value instead of filling in a missing one.
        EXPECT_EQ(ReadFile(seen), exe + " " + example.threads + " PASSIVE\n")
            << example.picture.width << "x" << example.picture.height;
    }
    std::filesystem::remove(seen);
    ASSERT_TRUE(runner.Advpng("/img/a.png", kNoHurry));
    ASSERT_TRUE(runner.Advdef("/img/a.png", kNoHurry));
    // The fake writes only to the record and nothing to standard output, which Cjpeg treats as a
    // failure. The tool did run, so its line is still expected below.
    ASSERT_FALSE(runner.Cjpeg("/img/a.jpg", kNoHurry));  // prints no image
    // The lines follow the order of the calls. The / binds tighter than +, so each path is joined
    // with the rest of its line already attached to the file name.
    EXPECT_EQ(ReadFile(seen), tools.Dir() / "advpng.exe unset PASSIVE\n" + tools.Dir() / "advdef.exe unset PASSIVE\n" +
                                  tools.Dir() / "cjpeg-mod.exe unset PASSIVE\n");
    ::unsetenv("OMP_WAIT_POLICY");
}

}  // namespace
