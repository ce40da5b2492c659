// The real velk binary run as "velk compress" on fake tools (and once on the
// real ones): exit statuses, the report on a pipe and on a terminal, the
// summary, restores, results remembered across runs and shared with the
// service, and stop signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cli/human_size.hpp"
#include "app/cli/report_text.hpp"
#include "app/util/fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pseudo_terminal.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FakeTools;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

using CommandEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Nothing the child does may land in the real home folder or log in debug mode.
CommandEnvironment QuietCommand() {
    return {{"GOPATH", std::nullopt},
            {"velk_debug", std::nullopt},
            {"HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt}};
}

// bytes is the whole file and valid the length of its leading part that the shrinking tool leaves.
// A compressed copy is therefore expected to equal bytes.substr(0, valid).
const testing_support::PaddedImage kCommandPng = testing_support::PaddedPng(500);
const testing_support::PaddedImage kCommandJpeg = testing_support::PaddedJpeg(400);

// A folder of this many empty files, given this many times: a walk of
// seconds (3.5 ms a time on a 2-core machine), against the milliseconds a
// stop signal takes to arrive; made and removed in a tenth of a second.
constexpr int kWalkFiles = 5000;
constexpr int kWalkRepeats = 1000;

// The command reports differently on the two: a line for each image on a pipe, one redrawn
// progress line on a terminal.
enum class CommandOutput { Pipe, Terminal };

struct CommandRun {
    // An optional without a value equals no int, so a run that yields no exit status fails a
    // comparison with the expected one.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// velk with the arguments, its standard output a pipe or a terminal, to its end.
CommandRun RunVelkCommand(const std::vector<std::string>& arguments, CommandOutput output = CommandOutput::Pipe) {
    std::vector<std::string> argv{VELK_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandRun run;
    if (output == CommandOutput::Terminal) {
        testing_support::PseudoTerminal terminal;
        ChildProcess child(argv, QuietCommand(), {}, terminal.Terminal());
        // The parent gives up its own copy of the terminal side. While that copy was open, the
        // reading side would not see the end of output after the child exits.
        terminal.CloseTerminal();
        // Output is drained before the wait: a child blocked on a full terminal buffer could not
        // exit, and both sides would sit until the timeout.
        run.out = terminal.ReadToEnd(60s).value_or("(no end of output)");
        run.status = child.Wait(60s);
        run.err = child.Stderr();
        return run;
    }
    int ends[2];
    // Close-on-exec keeps stray copies of both ends out of the child. A leftover writing end in
    // some process would hold the pipe open and delay the end of output.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const util::Fd reading(ends[0]);
    util::Fd writing(ends[1]);
    ChildProcess child(argv, QuietCommand(), {}, writing.Get());
    // The child has its own copy by now. If the parent kept this one, the read below would run
    // into its timeout instead of the end of the pipe.
    writing.Reset();
    // As with the terminal, reading comes first so that a report larger than the pipe's buffer
    // cannot block the child for good.
    run.out = testing_support::ReadUntilClosed(reading.Get(), 60s).value_or("(no end of output)");
    run.status = child.Wait(60s);
    run.err = child.Stderr();
    return run;
}

// A folder of images, a cache and fake tools, and "velk compress" over them.
struct CommandBench {
    TempDir images;
    TempDir cache;
    FakeTools tools;
    // Members are initialised in the order they are declared, so the two paths must stay below
    // images, which they are built from.
    std::string png = images / "a.png";
    std::string jpeg = images / "b.jpg";

    // The PNG shrinks to its valid part, the JPEG never gets smaller.
    CommandBench() {
        tools.AddShrinking(kCommandPng.valid, 1 << 20);
        WriteFile(png, kCommandPng.bytes);
        WriteFile(jpeg, kCommandJpeg.bytes);
    }
    std::vector<std::string> Arguments(std::vector<std::string> words) const {
        // The folder options come before the words because option parsing stops at the first word:
        // after "compress" they would be taken as the command's own arguments.
        std::vector<std::string> arguments{"-binDir", tools.Dir().Path().string(), "-cacheDir", cache.Path().string()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return arguments;
    }
    CommandRun Run(std::vector<std::string> words, CommandOutput output = CommandOutput::Pipe) const {
        return RunVelkCommand(Arguments(std::move(words)), output);
    }
};

// An empty part is found in any text, so a test that expects no output has to compare with ""
// instead.
bool OutputHolds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A command line that cannot be understood ends with status 2, apart from the 1 of a run that
// failed. The command reads flags on both sides of the path, which is why -profile at the very end
// is refused for its missing name.
TEST(CompressCommand, RefusesBadUsageWithStatusTwo) {
    const CommandBench bench;
    const std::string folder = bench.images.Path().string();
    const struct {
        std::string_view name;
        std::vector<std::string> words;
        std::string_view says;
    } cases[] = {
        {"no path", {"compress"}, "compress: no path given"},
        {"only a flag", {"compress", "-restore"}, "compress: no path given"},
        {"unknown flag", {"compress", "-fast", folder}, "flag provided but not defined: -fast"},
        {"a profile without its name", {"compress", folder, "-profile"}, "flag needs an argument: -profile"},
        {"an unknown profile", {"compress", "-profile", "best", folder}, "invalid value \"best\" for flag -profile"},
        {"an unknown profile after =", {"compress", "--profile=", folder}, "invalid value \"\" for flag -profile"},
        {"unknown command", {"shrink", folder}, "unknown command \"shrink\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = bench.Run(c.words);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(OutputHolds(run.err, std::string(c.says))) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Nothing was touched.
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
    // The fake tools log their runs, so an empty log shows that none was started before the
    // refusal.
    EXPECT_EQ(bench.tools.Runs(), "");
}

// Every image would fail for the same reason: the command says it once,
// fails as it would image by image, and touches nothing.
TEST(CompressCommand, AnUnusableCacheOrToolsFolderIsOneLineAndStatusOne) {
    const CommandBench bench;
    const std::string folder = bench.images.Path().string();
    const TempDir elsewhere;
    // A regular file at the cache path is a lasting obstacle: the folder cannot be created over
    // it.
    const std::string cacheFile = elsewhere / "cache";
    WriteFile(cacheFile, "not a folder");
    const std::string noTools = elsewhere / "no-tools";
    const FakeTools someTools;
    // Only two of the four tools are supplied, so the message has to name exactly the other two,
    // and in a fixed order.
    someTools.Add("pngquant-mod", "exit 0");
    someTools.Add("cjpeg-mod", "exit 0");
    const struct {
        std::string_view name;
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {"cache is a file",
         {"-binDir", bench.tools.Dir().Path().string(), "-cacheDir", cacheFile, "compress", folder},
         "velk: the cache folder " + cacheFile + " is not a folder — choose another with -cacheDir\n"},
        {"restore, cache is a file",
         {"-binDir", bench.tools.Dir().Path().string(), "-cacheDir", cacheFile, "compress", "-restore", folder},
         "velk: the cache folder " + cacheFile + " is not a folder — choose another with -cacheDir\n"},
        {"no tools folder",
         {"-binDir", noTools, "-cacheDir", bench.cache.Path().string(), "compress", folder},
         "velk: the tools folder " + noTools +
             " does not exist — give the folder that holds pngquant-mod.exe, advpng.exe, advdef.exe, cjpeg-mod.exe "
             "with -binDir\n"},
        {"tools missing",
         {"-binDir", someTools.Dir().Path().string(), "-cacheDir", bench.cache.Path().string(), "compress", folder},
         "velk: the tools folder " + someTools.Dir().Path().string() +
             " lacks advpng.exe, advdef.exe — put them there or give the folder that holds them with -binDir\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunVelkCommand(c.arguments);
        EXPECT_EQ(run.status, 1);
        // Compared whole rather than searched: with two images in the folder, a message for each
        // of them would make this longer and fail.
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
    EXPECT_EQ(bench.tools.Runs(), "");
    EXPECT_EQ(someTools.Runs(), "");

    // A restore needs no tool.
    ASSERT_EQ(bench.Run({"compress", folder}).status, 0);
    // Guards the restore below. If the PNG had not changed, finding the original bytes afterwards
    // would prove nothing.
    ASSERT_NE(ReadFile(bench.png), kCommandPng.bytes);
    // The tools folder named here does not exist, the same one that was refused for compressing
    // above.
    const CommandRun restore =
        RunVelkCommand({"-binDir", noTools, "-cacheDir", bench.cache.Path().string(), "compress", "-restore", folder});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
}

TEST(CompressCommand, WritesALinePerImageAndTheSummaryOnAPipe) {
    const CommandBench bench;
    const CommandRun run = bench.Run({"compress", bench.images.Path().string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = testing_support::Lines(run.out);
    // Two image lines, one blank line, four counts, then size and saved: 2 + 1 + 4 + 2 = 9. It is
    // an ASSERT because the fixed indexes below would read past a shorter list.
    ASSERT_EQ(lines.size(), 9u) << run.out;
    // In the order they ended: either may come first.
    std::vector<std::string> imageLines(lines.begin(), lines.begin() + 2);
    // Both paths share a folder, so sorting puts a.png at index 0 and b.jpg at index 1, whichever
    // finished first.
    std::sort(imageLines.begin(), imageLines.end());
    const auto pngSize = static_cast<std::int64_t>(kCommandPng.bytes.size());
    const auto jpegSize = static_cast<std::int64_t>(kCommandJpeg.bytes.size());
    EXPECT_EQ(imageLines[0], bench.png + ": compressed, " + cli::HumanSize(pngSize) + " \u2192 " +
                                 cli::HumanSize(kCommandPng.valid) + " (" +
                                 cli::ChangeText(pngSize, kCommandPng.valid) + ")");
    // An image that did not shrink shows its unchanged size on both sides of the arrow and gets no
    // percentage.
    EXPECT_EQ(imageLines[1],
              bench.jpeg + ": not smaller, " + cli::HumanSize(jpegSize) + " \u2192 " + cli::HumanSize(jpegSize));
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "images       2");
    EXPECT_EQ(lines[4], "compressed   1");
    EXPECT_EQ(lines[5], "not smaller  1");
    EXPECT_EQ(lines[6], "failed       0");
    EXPECT_TRUE(lines[7].starts_with("size  ")) << lines[7];
    EXPECT_TRUE(lines[8].starts_with("saved  ")) << lines[8];
    // No progress line, and the engine's records stayed off both outputs.
    EXPECT_FALSE(OutputHolds(run.out, "\r"));
    EXPECT_FALSE(OutputHolds(run.out, "\x1b"));
    EXPECT_EQ(run.err, "");
    // The result replaces the image under its own name, cut to the part that the fake tool keeps.
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes.substr(0, static_cast<std::size_t>(kCommandPng.valid)));
    EXPECT_EQ(ReadFile(bench.jpeg), kCommandJpeg.bytes);
}

// A failed image or a missing path makes the status 1, though the remaining paths are still
// handled. A folder without images earns a remark on standard error but counts as success.
TEST(CompressCommand, EndsWithStatusOneOnAFailureOrAMissingPath) {
    const struct {
        std::string_view name;
        std::string jpegTool;            // the body of cjpeg-mod; empty: the shrinking one
        std::vector<std::string> paths;  // inside the images folder
        int status;
        std::string out;  // a part of the standard output
        std::string err;  // a part of the standard error, or empty for none at all
    } cases[] = {
        {"a tool fails",
         "exit 3",
         {"."},
         1,
         "b.jpg: failed: the tools could not make a valid smaller image (exit status 3)\n",
         "cjpeg-mod.exe"},
        {"a path is missing", "", {"a.png", "none"}, 1, "paths missing  1\n", "none: no such file or directory"},
        {"a folder holds no image",
         "",
         {"empty"},
         0,
         "no PNG or JPEG images found\n\nimages       0\n",
         "empty: no PNG or JPEG images"},
        {"all ended well", "", {"a.png", "b.jpg"}, 0, "failed       0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new folders: compressing changes the images and fills the cache, so a
        // shared bench would carry one case's results into the next.
        const CommandBench bench;
        std::filesystem::create_directory(bench.images / "empty");
        if (!c.jpegTool.empty()) bench.tools.Add("cjpeg-mod", c.jpegTool);
        std::vector<std::string> words{"compress"};
        for (const auto& path : c.paths) words.push_back(bench.images / path);
        const CommandRun run = bench.Run(words);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(OutputHolds(run.out, c.out)) << run.out;
        // Searching for an empty part would succeed whatever was written, so silence is checked by
        // equality.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_TRUE(OutputHolds(run.err, c.err)) << run.err;
        }
        // This holds in each row for its own reason: the tool failed, the JPEG was not given, or
        // the result was no smaller.
        EXPECT_EQ(ReadFile(bench.jpeg), kCommandJpeg.bytes);
    }
}

TEST(CompressCommand, TakesAFolderGivenThroughALinkButNoLinkInsideIt) {
    const CommandBench bench;
    const TempDir home;
    const TempDir elsewhere;
    WriteFile(elsewhere / "c.png", kCommandPng.bytes);
    // This link lies inside the searched folder and must not be followed, while the one made next
    // is the path given to the command and must be.
    std::filesystem::create_directory_symlink(elsewhere.Path(), bench.images / "linked");
    std::filesystem::create_directory_symlink(bench.images.Path(), home / "Pictures");
    const CommandRun run = bench.Run({"compress", home / "Pictures"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The report keeps the path as the user typed it, through the link, and does not show the
    // folder it leads to.
    EXPECT_TRUE(OutputHolds(run.out, home / "Pictures/a.png: compressed, ")) << run.out;
    // The total of 2 shows that c.png behind the inner link was not even counted, besides being
    // left unchanged.
    EXPECT_TRUE(OutputHolds(run.out, "images       2\n")) << run.out;
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes.substr(0, static_cast<std::size_t>(kCommandPng.valid)));
    EXPECT_EQ(ReadFile(elsewhere / "c.png"), kCommandPng.bytes);
}

TEST(CompressCommand, ASecondRunFindsTheImagesAlreadyCompressedWithoutRunningTools) {
    const CommandBench bench;
    ASSERT_EQ(bench.Run({"compress", bench.images.Path().string()}).status, 0);
    const std::string runs = bench.tools.Runs();
    // Without this check, two empty logs would compare equal at the end and the test would pass
    // although no tool ever ran.
    ASSERT_NE(runs, "");

    const CommandRun again = bench.Run({"compress", bench.images.Path().string()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(OutputHolds(again.out, bench.png + ": already compressed, " +
                                           cli::HumanSize(static_cast<std::int64_t>(kCommandPng.bytes.size())) +
                                           " \u2192 " + cli::HumanSize(kCommandPng.valid)))
        << again.out;
    // A failure to shrink is remembered too; otherwise the JPEG's tool would run again and
    // lengthen the log.
    EXPECT_TRUE(OutputHolds(again.out, bench.jpeg + ": not smaller"));
    // The count takes in images compressed by an earlier run, and the brackets say how many those
    // were.
    EXPECT_TRUE(OutputHolds(again.out, "compressed   1 (1 already compressed)\n")) << again.out;
    // Its saving counts: the sizes are the original's and the result's.
    EXPECT_TRUE(OutputHolds(
        again.out,
        "saved        " + cli::HumanSize(static_cast<std::int64_t>(kCommandPng.bytes.size()) - kCommandPng.valid)))
        << again.out;
    EXPECT_EQ(bench.tools.Runs(), runs);
}

TEST(CompressCommand, RestorePutsEveryOriginalBackByteForByte) {
    const CommandBench bench;
    const std::string nested = bench.images / "deeper/c.png";
    std::filesystem::create_directory(bench.images / "deeper");
    // The same bytes as a.png at a second path, one folder deeper: the walk has to descend, and
    // each path has to get its own original back.
    WriteFile(nested, kCommandPng.bytes);
    ASSERT_EQ(bench.Run({"compress", bench.images.Path().string()}).status, 0);
    ASSERT_NE(ReadFile(nested), kCommandPng.bytes);

    // The flag after the path restores all the same.
    const CommandRun restore = bench.Run({"compress", bench.images.Path().string(), "-restore"});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
    EXPECT_EQ(ReadFile(nested), kCommandPng.bytes);
    EXPECT_EQ(ReadFile(bench.jpeg), kCommandJpeg.bytes);
    EXPECT_TRUE(OutputHolds(restore.out, nested + ": restored, "));
    // The JPEG was never replaced, so there is no original to put back. That is counted apart and
    // is not a failure.
    EXPECT_TRUE(OutputHolds(restore.out, bench.jpeg + ": nothing to restore\n"));
    EXPECT_TRUE(OutputHolds(restore.out, "restored            2\nnothing to restore  1\nfailed              0\n"))
        << restore.out;

    // With the originals already in place a restore changes nothing: the two PNGs join the JPEG
    // under nothing to restore, giving 3, and the status stays 0.
    const CommandRun again = bench.Run({"compress", "-restore", bench.images.Path().string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(OutputHolds(again.out, "restored            0\nnothing to restore  3\n")) << again.out;
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
}

TEST(CompressCommand, ShowsAProgressLineOnATerminalInsteadOfLines) {
    const CommandBench bench;
    const CommandRun run = bench.Run({"compress", bench.images.Path().string()}, CommandOutput::Terminal);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Each look redraws the line from its start and clears what was left of it.
    EXPECT_TRUE(OutputHolds(run.out, "\r[")) << run.out;
    EXPECT_TRUE(OutputHolds(run.out, "2/2 images  saved ")) << run.out;
    EXPECT_TRUE(OutputHolds(run.out, "\x1b[K\n")) << run.out;
    EXPECT_FALSE(OutputHolds(run.out, ": compressed, ")) << run.out;
    // The line ends before the summary, which is as on a pipe.
    const auto summary = run.out.find("\nimages       2\ncompressed   1\nnot smaller  1\nfailed       0\n");
    // The text searched for has bare newlines, so this also relies on the test terminal not
    // turning a newline into carriage return and newline. The check for no later carriage return
    // needs the same.
    ASSERT_NE(summary, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\r', summary), std::string::npos);
    // A line never wraps on the terminal's 100 columns.
    for (const auto& line : testing_support::Lines(run.out)) {
        // Redraws pile up in one captured line, each opened by a carriage return. Only the text
        // after the last one is measured, since the earlier ones were overwritten.
        const auto drawn = line.rfind('\r');
        const std::string last = drawn == std::string::npos ? line : line.substr(drawn + 1);
        // The clearing escape is three bytes: ESC, [ and K. With it, fewer than 103 bytes leaves
        // at most 99 for the visible text, one short of the terminal's width.
        EXPECT_LT(last.size(), 100u + 3u) << last;  // the clearing escape is not shown
    }
}

// velk on a terminal with its error console on the same terminal, as a
// shell runs it: the log's records and the progress line share the screen.
std::unique_ptr<ChildProcess> StartOnTerminal(testing_support::PseudoTerminal& terminal,
                                              const std::vector<std::string>& arguments) {
    // The shell sends standard error to the terminal and then replaces itself through exec, so the
    // child's process id becomes velk's own and signals sent to it reach velk, not a shell. $0
    // takes the binary and $@ the arguments, so paths need no quoting.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELK_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = std::make_unique<ChildProcess>(argv, QuietCommand(), std::string{}, terminal.Terminal());
    terminal.CloseTerminal();
    return child;
}

// What a terminal row shows: the text after its last carriage return, the
// clearing escapes left out.
std::string Shown(std::string_view row) {
    // For a row of "[##]", a carriage return, the clearing escape and "odd", the part after the
    // return is kept and the escape's three bytes are erased, leaving "odd".
    const auto start = row.rfind('\r');
    std::string shown(start == std::string_view::npos ? row : row.substr(start + 1));
    for (auto at = shown.find("\x1b[K"); at != std::string::npos; at = shown.find("\x1b[K")) shown.erase(at, 3);
    return shown;
}

TEST(CompressCommand, ALogRecordGoesAboveTheProgressLineNotIntoIt) {
    const CommandBench bench;
    // The fake tool loops until this file appears, so the test decides when it fails. Failing
    // earlier, the record could be written before any progress line was there to disturb.
    const std::string gate = bench.images / "gate";
    // Fails once the line is up, with words of its own that the log records.
    bench.tools.Add("pngquant-mod", "while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo 'odd image' >&2; exit 3");
    testing_support::PseudoTerminal terminal;
    const auto child = StartOnTerminal(terminal, bench.Arguments({"compress", bench.png}));
    const std::optional<std::string> drawn = terminal.ReadUntil("0/1 images", 30s);
    ASSERT_TRUE(drawn) << "no progress line";
    WriteFile(gate, "");
    // ReadUntil has already taken the first part of the output, so it is put back in front; the
    // searches below need the whole text.
    const std::string out = *drawn + terminal.ReadToEnd(30s).value_or("(no end of output)");
    // The only image failed, hence status 1 and not the status of a stop.
    EXPECT_EQ(child->Wait(30s), 1) << out;
    const auto record = out.find("odd image");
    ASSERT_NE(record, std::string::npos) << out;
    // The record's row shows the record alone: the line was cleared first...
    const auto rowStart = out.rfind('\n', record);
    // The row starts after the previous newline and is cut at the tool's words. It still holds
    // whatever the progress line wrote there, which Shown then reduces to what is visible.
    const std::string row = out.substr(rowStart == std::string::npos ? 0 : rowStart + 1, record - rowStart);
    EXPECT_EQ(Shown(row).find("images"), std::string::npos) << testing::PrintToString(row);
    EXPECT_NE(row.find("\r\x1b[K"), std::string::npos) << testing::PrintToString(row);
    // ...and drawn again under it.
    const auto rowEnd = out.find('\n', record);
    ASSERT_NE(rowEnd, std::string::npos);
    // The very next bytes after the record's newline must open a redraw, so no blank row or other
    // text may come between the two.
    EXPECT_EQ(out.compare(rowEnd + 1, 2, "\r["), 0) << testing::PrintToString(out.substr(rowEnd));
    EXPECT_TRUE(OutputHolds(out, "\nimages       1\n")) << out;
}

// Ctrl-C: the line ends where it stands and is not drawn again; the
// compressions under way end as the stop ends them; the summary follows.
TEST(CompressCommand, AnInterruptOnATerminalEndsTheLineAndGivesTheSummary) {
    const CommandBench bench;
    // With exec the sleep takes over the tool's own process, so ending the tool ends the sleep and
    // no sleeper outlives the test.
    bench.tools.Add("pngquant-mod", "exec sleep 60");
    bench.tools.Add("cjpeg-mod", "exec sleep 60");
    testing_support::PseudoTerminal terminal;
    const auto child = StartOnTerminal(terminal, bench.Arguments({"compress", bench.images.Path().string()}));
    const std::optional<std::string> drawn = terminal.ReadUntil("0/2 images", 30s);
    ASSERT_TRUE(drawn) << "no progress line";
    // The progress line alone does not prove that a tool has started. Waiting for the log makes
    // sure the signal meets a compression under way.
    ASSERT_TRUE(testing_support::WaitUntil([&bench] { return OutputHolds(bench.tools.Runs(), "pngquant-mod"); }, 30s));
    child->Signal(SIGINT);
    const std::string out = *drawn + terminal.ReadToEnd(30s).value_or("(no end of output)");
    // A stop by signal is reported as 128 plus the signal's number, so SIGINT, number 2, gives
    // 130.
    EXPECT_EQ(child->Wait(30s), 130) << out;
    // Redraws follow one another by carriage return, so the first clearing escape directly before
    // a newline marks where the progress line was finished.
    const auto ended = out.find("\x1b[K\n");
    ASSERT_NE(ended, std::string::npos) << testing::PrintToString(out);
    // From here on only the summary and the stop message may come; a redraw that arrived late
    // would show up in this part.
    const std::string after = out.substr(ended);
    EXPECT_EQ(after.find("\r["), std::string::npos) << testing::PrintToString(after);
    EXPECT_EQ(after.find(" images  saved"), std::string::npos) << testing::PrintToString(after);
    // Never less than nothing done, on the line or after it.
    EXPECT_EQ(out.find("-1/2"), std::string::npos) << testing::PrintToString(out);
    EXPECT_EQ(out.find("-2/2"), std::string::npos) << testing::PrintToString(out);
    EXPECT_TRUE(OutputHolds(after, "\nimages       2\n")) << after;
    EXPECT_TRUE(OutputHolds(after, "not done     2\n")) << after;
    // This message belongs to standard error. It is found here because StartOnTerminal joins both
    // outputs on the terminal.
    EXPECT_TRUE(OutputHolds(after, "velk: stopped by SIGINT")) << after;
    EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
    EXPECT_EQ(ReadFile(bench.jpeg), kCommandJpeg.bytes);
}

// The state field of /proc/PID/stat: 'T' when stopped.
char ProcessState(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in brackets and may itself hold spaces or a closing bracket, so the
    // last bracket is the one to look for. In "123 (velk) T 1" it is at index 9, and index 11
    // holds the T.
    const auto name = stat.rfind(')');
    // Text too short to hold a state gives '?', which WaitUntil below treats as not yet stopped.
    return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
}

// Ctrl-Z: the shell's words after a stop start on a clean line; fg brings
// the line back.
TEST(CompressCommand, ATerminalStopClearsTheLineAndAContinueDrawsItAgain) {
    const CommandBench bench;
    // Both tools sleep, so the count cannot move and the line stays at 0/2 until a signal arrives.
    bench.tools.Add("pngquant-mod", "exec sleep 60");
    bench.tools.Add("cjpeg-mod", "exec sleep 60");
    testing_support::PseudoTerminal terminal;
    const auto child = StartOnTerminal(terminal, bench.Arguments({"compress", bench.images.Path().string()}));
    ASSERT_TRUE(terminal.ReadUntil("0/2 images  saved 0 B\x1b[K", 30s)) << "no progress line";
    // SIGTSTP is what Ctrl-Z sends. Unlike SIGSTOP it can be caught, which gives velk the chance
    // to clear its line before it stops.
    child->Signal(SIGTSTP);
    // A redraw begins with a carriage return and [, a clearing with a carriage return and the
    // escape, so an ordinary redraw cannot be taken for the clearing.
    ASSERT_TRUE(terminal.ReadUntil("\r\x1b[K", 30s)) << "the line was not cleared";
    EXPECT_TRUE(testing_support::WaitUntil([&child] { return ProcessState(child->Pid()) == 'T'; }, 30s))
        << ProcessState(child->Pid());
    child->Signal(SIGCONT);
    const std::optional<std::string> again = terminal.ReadUntil(" images  saved", 30s);
    ASSERT_TRUE(again) << "the line was not drawn again";
    // rfind with position 0 is a test for the beginning: the first bytes after the clearing must
    // already be the redraw, with nothing in between.
    EXPECT_EQ(again->rfind("\r[", 0), 0u) << testing::PrintToString(*again);
    // Ends the run, which the sleeping tools would otherwise hold up for a minute. It also shows
    // that velk still obeys an interrupt after being stopped and continued.
    child->Signal(SIGINT);
    const std::string rest = terminal.ReadToEnd(30s).value_or("(no end of output)");
    EXPECT_EQ(child->Wait(30s), 130) << rest;
    EXPECT_TRUE(OutputHolds(rest, "\nimages       2\n")) << rest;
}

TEST(CompressCommand, AStopSignalLeavesEveryImageAsItWas) {
    const struct {
        int signal;
        // SIGTERM is signal 15, so 128 + 15 = 143 lets a caller tell the two kinds of stop apart.
        int status;
        std::string_view name;
    } cases[] = {
        {SIGINT, 130, "SIGINT"},
        {SIGTERM, 143, "SIGTERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandBench bench;
        // Holds the compressions up until the stop ends them.
        bench.tools.Add("pngquant-mod", "exec sleep 60");
        bench.tools.Add("cjpeg-mod", "exec sleep 60");
        std::vector<std::string> argv{VELK_BINARY};
        for (auto& argument : bench.Arguments({"compress", bench.images.Path().string()})) argv.push_back(argument);
        // No output descriptor is passed here, so both outputs are read from the child object
        // afterwards.
        ChildProcess child(argv, QuietCommand());
        ASSERT_TRUE(
            testing_support::WaitUntil([&bench] { return OutputHolds(bench.tools.Runs(), "pngquant-mod"); }, 30s));
        child.Signal(c.signal);
        ASSERT_EQ(child.Wait(30s), c.status) << child.Stdout() << child.Stderr();
        EXPECT_EQ(ReadFile(bench.png), kCommandPng.bytes);
        EXPECT_EQ(ReadFile(bench.jpeg), kCommandJpeg.bytes);
        // The summary still comes, with what was left undone.
        EXPECT_TRUE(OutputHolds(child.Stdout(), bench.png + ": not done\n")) << child.Stdout();
        EXPECT_TRUE(OutputHolds(child.Stdout(), "not done     2\n")) << child.Stdout();
        EXPECT_TRUE(OutputHolds(child.Stderr(), "stopped by " + std::string(c.name))) << child.Stderr();
        // No working copy stays behind beside the images.
        for (const auto& entry : std::filesystem::directory_iterator(bench.images.Path())) {
            // The search goes by the name's beginning, because a copy left by an aborted
            // compression would lie in the image's own folder.
            EXPECT_FALSE(entry.path().filename().string().starts_with(".velk-")) << entry.path();
        }
    }
}

// Tells when watched folders are opened, as a folder walk opens each one it lists.
class FolderOpenWatch {
public:
    // Non-blocking, so that a read with nothing queued returns at once. All waiting is left to
    // poll in NextOpened, which has a timeout.
    FolderOpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!fd_.Valid()) throw std::runtime_error("inotify_init1 failed");
    }
    int Watch(const std::string& folder) const {
        // IN_ONLYDIR refuses a path that is no folder. Watching a folder for IN_OPEN also reports
        // opens of the files in it, which NextOpened has to sort out.
        const int watch = ::inotify_add_watch(fd_.Get(), folder.c_str(), IN_OPEN | IN_ONLYDIR);
        if (watch < 0) throw std::runtime_error("inotify_add_watch " + folder + " failed");
        return watch;
    }
    // The watch of the next folder opened; nullopt when none was within the timeout.
    std::optional<int> NextOpened(std::chrono::milliseconds timeout) {
        // One deadline covers the whole call. Events that are passed over, such as files being
        // opened, cannot lengthen the wait by starting it afresh.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (opened_.empty()) {
            // Rounded up, because a remaining 0.4 ms cut down to 0 would let poll give up before
            // the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_.Get(), POLLIN, 0};
            // Clamped at 0 because poll takes a negative timeout as waiting without end. With 0 it
            // still reports what is already queued, so a call with 0ms empties the queue without
            // waiting.
            if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 0) return std::nullopt;
            // The bytes are read in place as inotify_event records, so the buffer needs that
            // type's alignment, which a plain char array does not promise.
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
            // One read can bring several records. If it fails, got is negative, the loop is
            // skipped and the outer loop polls again until the deadline.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The folder itself, not a file in it.
                if (event->len == 0 && (event->mask & IN_OPEN) != 0) opened_.push_back(event->wd);
                // Records differ in length: the fixed header is followed by len bytes of name,
                // padding included. Stepping by the header's size alone would land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        const int watch = opened_.front();
        opened_.pop_front();
        return watch;
    }

private:
    util::Fd fd_;
    // Opens already read but not yet handed out, oldest first. A single read may add several,
    // while NextOpened gives back one for each call.
    std::deque<int> opened_;
};

TEST(CompressCommand, AStopSignalDuringTheFolderWalkEndsItAtTheNextEntry) {
    const CommandBench bench;
    // A walk far longer than a signal takes to arrive, made in a moment: one
    // folder of empty files, given many times (each path is walked anew).
    const std::string many = bench.images / "many";
    std::filesystem::create_directory(many);
    for (int i = 0; i < kWalkFiles; ++i) WriteFile(many + "/file-" + std::to_string(i), "");
    // Given last: a walk that goes on to the end opens it and finds its image.
    const std::string last = bench.images / "last";
    std::filesystem::create_directory(last);
    WriteFile(last + "/c.png", kCommandPng.bytes);
    std::vector<std::string> words{"compress"};
    // Repeating one path lengthens the walk without putting more files on the disk.
    for (int i = 0; i < kWalkRepeats; ++i) words.push_back(many);
    words.push_back(last);

    const struct {
        int signal;
        int status;
        std::string_view name;
    } cases[] = {
        {SIGINT, 130, "SIGINT"},
        {SIGTERM, 143, "SIGTERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new watch for each signal, so that opens left over from the case before cannot be
        // mistaken for this one's. It is set up before the child starts and thus misses none of
        // its opens.
        FolderOpenWatch watch;
        const int manyWatch = watch.Watch(many);
        const int lastWatch = watch.Watch(last);
        std::vector<std::string> argv{VELK_BINARY};
        for (auto& argument : bench.Arguments(words)) argv.push_back(argument);
        ChildProcess child(argv, QuietCommand());
        // The walk is under way once it has opened the first folder.
        ASSERT_EQ(watch.NextOpened(30s), manyWatch);
        // Sent as soon as the first of the thousand passes begins, which leaves nearly the whole
        // walk ahead of it.
        child.Signal(c.signal);
        ASSERT_EQ(child.Wait(30s), c.status) << child.Stdout() << child.Stderr();
        // The walk never got to the last folder: nothing is queued after it.
        while (const std::optional<int> opened = watch.NextOpened(0ms)) EXPECT_NE(*opened, lastWatch);
        EXPECT_TRUE(OutputHolds(child.Stderr(), "stopped by " + std::string(c.name) +
                                                    " during the search for images: no image was touched"))
            << child.Stderr();
        // The summary still comes, and claims nothing of the folders not searched.
        EXPECT_TRUE(OutputHolds(child.Stdout(), "images       0\n")) << child.Stdout();
        EXPECT_FALSE(OutputHolds(child.Stdout(), "no PNG or JPEG images found")) << child.Stdout();
        // A stop during the search means that no compression was begun, so the log must be empty
        // and not merely short.
        EXPECT_EQ(bench.tools.Runs(), "");
        EXPECT_EQ(ReadFile(last + "/c.png"), kCommandPng.bytes);
    }
}

nlohmann::json IncludeInService(const testing_support::VelkService& velk) {
    // Sends the service its own images folder and returns the files array of the reply. A body
    // that is not JSON makes parse throw, which fails the test.
    const auto reply =
        testing_support::Post(velk.port, "/include", nlohmann::json{{"paths", {velk.images.Path().string()}}}.dump());
    return nlohmann::json::parse(reply.body)["files"];
}

TEST(CompressCommand, SharesItsResultsWithTheService) {
    // Not started yet: at first the object only lends its folders to the command, so the service
    // later starts on a cache that already holds a result.
    testing_support::VelkService velk;
    velk.debug = true;  // a compression's start is a debug record
    velk.tools.AddShrinking(kCommandPng.valid, 1 << 20);
    const std::string png = velk.images / "a.png";
    const std::string second = velk.images / "b.png";
    WriteFile(png, kCommandPng.bytes);
    // Both images have the same bytes, yet the service is expected to compress this one itself. A
    // remembered result therefore does not carry over to another path with equal contents.
    WriteFile(second, kCommandPng.bytes);
    // The command is pointed at the service's own cache, which is the one thing through which the
    // two can learn of each other's results.
    const std::vector<std::string> options{"-binDir", velk.tools.Dir().Path().string(), "-cacheDir",
                                           velk.cache.Path().string()};
    const auto command = [&options](std::vector<std::string> words) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), words.begin(), words.end());
        return RunVelkCommand(arguments);
    };

    // What the command compressed, the service knows as compressed; the
    // other image it compresses itself.
    ASSERT_EQ(command({"compress", png}).status, 0);
    velk.Start();
    const nlohmann::json files = IncludeInService(velk);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], png);
    EXPECT_EQ(files[0]["state"], "compressed");
    // The file on disk is already the smaller one by now, so the original size can only come from
    // what the command left behind.
    EXPECT_EQ(files[0]["originalSize"], kCommandPng.bytes.size());
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + second, 1));
    // Checked after the wait for the second image, when the service has had time to start work on
    // both. A start record for the first would mean that it was compressed twice.
    EXPECT_EQ(velk.Count("compress ... " + png), 0);
    // The service is let go before the command uses the same cache and images, so the results
    // below are the command's alone.
    velk.process.reset();

    // What the service compressed, the command finds compressed and restores.
    const CommandRun again = command({"compress", second});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(OutputHolds(again.out, second + ": already compressed")) << again.out;
    const CommandRun restore = command({"compress", "-restore", velk.images.Path().string()});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(OutputHolds(restore.out, "restored            2\n")) << restore.out;
    EXPECT_EQ(ReadFile(png), kCommandPng.bytes);
    EXPECT_EQ(ReadFile(second), kCommandPng.bytes);
}

TEST(CompressCommand, ProfileAndStripChooseTheToolsCommandLines) {
    const struct {
        std::string_view name;
        std::vector<std::string> flags;
        // The exact log of both runs below, one tool name to a line, so a tool too many fails the
        // case as surely as one missing.
        std::string runs;
        // Arguments are recorded one to a line. A part such as "\n67\n" thus matches a whole
        // argument and not two digits inside a longer one, and "-lossless\n-strip\n" also fixes
        // the order of the two.
        std::vector<std::pair<std::string, std::string>> argumentsHold;
        std::vector<std::pair<std::string, std::string>> argumentsLack;
    } cases[] = {
        {"none",
         {},
         "pngquant-mod\nadvpng\ncjpeg-mod\n",
         {{"cjpeg-mod", "\n67\n"}, {"pngquant-mod", "--quality=10-98"}},
         {{"cjpeg-mod", "strip"}, {"advpng", "strip"}}},
        // Lossless never runs the quantiser.
        {"lossless, stripped",
         {"-profile", "lossless", "-strip"},
         "advpng\ncjpeg-mod\n",
         {{"cjpeg-mod", "-lossless\n-strip\n"}, {"advpng", "--strip\n"}},
         {{"cjpeg-mod", "-quality"}}},
        {"smaller",
         {"--profile=smaller"},
         "pngquant-mod\nadvpng\ncjpeg-mod\n",
         {{"cjpeg-mod", "\n55\n"}, {"pngquant-mod", "--quality=0-90"}},
         {{"advpng", "strip"}}},
        {"strip alone",
         {"-strip"},
         "pngquant-mod\nadvpng\ncjpeg-mod\n",
         {{"cjpeg-mod", "\n67\n"}, {"cjpeg-mod", "-strip\n"}, {"advpng", "--strip\n"}},
         {{"cjpeg-mod", "-lossless"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandBench bench;
        // cjpeg-mod that finds the file last, whatever the profile.
        bench.tools.Add("cjpeg-mod", "eval file=\\${$#}; cat \"$file\"");
        std::vector<std::string> words{"compress"};
        words.insert(words.end(), c.flags.begin(), c.flags.end());
        // The PNG first, then the JPEG: one compression at a time.
        words.push_back(bench.png);
        const CommandRun png = bench.Run(words);
        EXPECT_EQ(png.status, 0) << png.out << png.err;
        // The last word is swapped from the PNG to the JPEG, so the second run has the same flags.
        // Both runs add to one log, in this order.
        words.back() = bench.jpeg;
        const CommandRun jpeg = bench.Run(words);
        EXPECT_EQ(jpeg.status, 0) << jpeg.out << jpeg.err;
        EXPECT_EQ(bench.tools.Runs(), c.runs);
        for (const auto& [tool, part] : c.argumentsHold) {
            EXPECT_TRUE(OutputHolds(bench.tools.Args(tool), part)) << tool << ": " << bench.tools.Args(tool);
        }
        for (const auto& [tool, part] : c.argumentsLack) {
            // A tool without an .args file counts as having had no arguments, so the file is read
            // only when it exists.
            const std::string args =
                std::filesystem::exists(bench.tools.Dir() / (tool + ".args")) ? bench.tools.Args(tool) : "";
            EXPECT_FALSE(OutputHolds(args, part)) << tool << ": " << args;
        }
    }
}

TEST(CompressCommand, LosslessKeepsEveryPixelOfARealPhotoThroughTheRealTools) {
    const TempDir images;
    const TempDir cache;
    const std::string photo = images / "photo.jpg";
    const std::string photoBytes = testing_support::PhotoJpeg(640, 480, 95);
    WriteFile(photo, photoBytes);
    // VELK_BUILD_DIR is joined to "/tools" by the compiler, so it must be defined as a string
    // literal.
    const CommandRun run = RunVelkCommand({"-binDir", VELK_BUILD_DIR "/tools", "-cacheDir", cache.Path().string(),
                                           "compress", "-profile", "lossless", photo});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(OutputHolds(run.out, photo + ": compressed, ")) << run.out;
    const std::string result = ReadFile(photo);
    // Both halves matter: the file must have become smaller, and yet decode to the same pixels. An
    // untouched file would pass the pixel comparison alone.
    EXPECT_LT(result.size(), photoBytes.size());
    const testing_support::DecodedJpeg before = testing_support::DecodeJpeg(photoBytes);
    const testing_support::DecodedJpeg after = testing_support::DecodeJpeg(result);
    ASSERT_TRUE(after.ok) << after.error;
    // Compared inside EXPECT_TRUE, so a mismatch is reported as false and does not print pixel
    // data.
    EXPECT_TRUE(after.pixels == before.pixels);
}

TEST(CompressCommand, CompressesARealPngAndJpegWithTheRealTools) {
    const TempDir images;
    const TempDir cache;
    const std::string photo = images / "photo.jpg";
    const std::string wide = images / "wide.png";
    const std::string photoBytes = testing_support::PhotoJpeg(640, 480, 95);
    const std::string wideBytes = testing_support::PhotoPng(600, 200);
    WriteFile(photo, photoBytes);
    WriteFile(wide, wideBytes);
    const std::vector<std::string> options{"-binDir", VELK_BUILD_DIR "/tools", "-cacheDir", cache.Path().string()};
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"compress", images.Path().string()});
    const CommandRun run = RunVelkCommand(arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(OutputHolds(run.out, photo + ": compressed, ")) << run.out;
    // The quantiser may find nothing to gain on a small gradient.
    EXPECT_TRUE(OutputHolds(run.out, wide + ": compressed, ") || OutputHolds(run.out, wide + ": not smaller, "))
        << run.out;
    // Only the photo has to shrink, as the PNG may rightly stay as it is.
    EXPECT_LT(ReadFile(photo).size(), photoBytes.size());

    // The command line is built anew from the options, because the previous one already ends in
    // the words of the compress run.
    arguments = options;
    arguments.insert(arguments.end(), {"compress", "-restore", images.Path().string()});
    const CommandRun restore = RunVelkCommand(arguments);
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(ReadFile(photo), photoBytes);
    // This must hold whichever way the PNG went, whether it was compressed and put back or never
    // replaced.
    EXPECT_EQ(ReadFile(wide), wideBytes);
}

// The file's segments or chunks whole, in order, each after the one before.
bool HoldsInOrder(const std::string& file, const std::vector<std::string>& parts) {
    std::size_t from = 0;
    for (const std::string& part : parts) {
        const std::size_t at = file.find(part, from);
        if (at == std::string::npos) return false;
        // The search goes on after the whole match, so parts may not overlap: "ab" then "b" is not
        // found in "ab". An empty list counts as held.
        from = at + part.size();
    }
    return true;
}

std::string JpegSegment(int code, const std::string& body) {
    // A JPEG segment's length counts its own two bytes but not the marker before it, and is stored
    // high byte first. For "taken at dusk", 13 bytes, it is 15, written as 0 and 15.
    const std::size_t length = body.size() + 2;
    return std::string{'\xff', static_cast<char>(code), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xff)} +
           body;
}

TEST(CompressCommand, KeepsThePhotosMetadataThroughTheRealTools) {
    const TempDir images;
    const TempDir cache;
    const std::string photo = images / "photo.jpg";
    const std::string drawing = images / "drawing.png";
    // The header is 28 characters and a zero byte. The length is given because a string built from
    // the bare literal would end before that zero.
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta>harbour</x:xmpmeta>";
    // The count of 31 keeps the zero bytes inside the header, which would otherwise cut the string
    // off after its first word group.
    const std::string iptc = std::string(
                                 "Photoshop 3.0\0"
                                 "8BIM\x04\x04\0\0\0\0\0\x0c\x1c\x02\x78\0\x07",
                                 31) +
                             "caption";
    testing_support::JpegPicture picture{
        .width = 640, .height = 480, .samples = testing_support::PhotoLike(640, 480).pixels, .quality = 95};
    // The markers are listed in the order in which they are expected back: APP1, APP13, then the
    // comment, which are the codes 0xE1, 0xED and 0xFE in the check below.
    picture.markers = {{JPEG_APP0 + 1, xmp}, {JPEG_APP0 + 13, iptc}, {JPEG_COM, "taken at dusk"}};
    const std::string photoBytes = testing_support::EncodeJpeg(picture);

    using testing_support::PngChunk;
    const std::vector<std::string> head{
        PngChunk("tIME", std::string("\x07\xea\x0c\x13\x10\x2a\x05", 7)),
        PngChunk("eXIf", std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26)),
        PngChunk("iTXt", std::string("Description\0\0\0en\0Beschreibung\0", 30) + "a harbour at dusk")};
    // These go behind the image data, where a tool that copies only the leading chunks would lose
    // them. The 12 covers the ten letters of the keyword, its closing zero and the zero byte for
    // the compression method.
    const std::vector<std::string> tail{
        PngChunk("tEXt", std::string("Copyright") + '\0' + "a photographer"),
        PngChunk("zTXt", std::string("parameters\0\0", 12) + testing_support::Deflate("steps: 30, seed: 1234"))};
    std::string headBytes;
    for (const auto& chunk : head) headBytes += chunk;
    std::string drawingBytes = testing_support::PhotoPng(160, 120, headBytes);
    // The closing IEND chunk has no data and takes 12 bytes: 4 for the length, 4 for the type and
    // 4 for the checksum. It is cut off and put back after the tail because it must be the last
    // chunk of a PNG.
    const std::string end = drawingBytes.substr(drawingBytes.size() - 12);
    drawingBytes.resize(drawingBytes.size() - 12);
    for (const auto& chunk : tail) drawingBytes += chunk;
    drawingBytes += end;
    WriteFile(photo, photoBytes);
    WriteFile(drawing, drawingBytes);

    const CommandRun run = RunVelkCommand(
        {"-binDir", VELK_BUILD_DIR "/tools", "-cacheDir", cache.Path().string(), "compress", images.Path().string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(OutputHolds(run.out, photo + ": compressed, ")) << run.out;
    EXPECT_TRUE(OutputHolds(run.out, drawing + ": compressed, ")) << run.out;
    const std::string photoAfter = ReadFile(photo);
    const std::string drawingAfter = ReadFile(drawing);
    EXPECT_LT(photoAfter.size(), photoBytes.size());
    // The result has to be smaller with its metadata still inside, so the gain must come from the
    // image data.
    EXPECT_LT(drawingAfter.size(), drawingBytes.size());
    EXPECT_TRUE(HoldsInOrder(photoAfter,
                             {JpegSegment(0xE1, xmp), JpegSegment(0xED, iptc), JpegSegment(0xFE, "taken at dusk")}));
    // The head before the image data, the tail after it.
    std::vector<std::string> chunks = head;
    // Only the chunk's name, not the chunk whole, because the image data is expected to change. It
    // serves as a divider: the head must be found before it and the tail after it.
    chunks.push_back("IDAT");
    chunks.insert(chunks.end(), tail.begin(), tail.end());
    EXPECT_TRUE(HoldsInOrder(drawingAfter, chunks));
}

}  // namespace
