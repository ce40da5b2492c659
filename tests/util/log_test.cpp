/*
 * Checks what a log back end writes and where it lands: the layout, colour and numbering of
 * records, the escaping of what a message carries, the rights of the log file, and lines from many
 * threads. Most cases send records through a Logger into a LogBackend whose writer appends to a
 * string, then split that string into lines and match them. The colour cases need a real
 * descriptor, so they write to a pipe or a pseudo terminal, close the writing side and read back
 * what arrived. The file cases open the log below a temporary folder and look at it from outside.
 */
#include "app/util/log.hpp"
#include "app/util/log_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/pattern.hpp"
#include "tests/support/pseudo_terminal.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Collects lines in memory; can be told to refuse them.
class MemoryWriter final : public util::LogWriter {
public:
    // Holds references, so a test can still read the text and flip the refusal after the writer
    // itself was handed over. Both must outlive the writer.
    MemoryWriter(std::string& into, bool& refuse) : into_(into), refuse_(refuse) {}
    bool Write(std::string_view line) override {
        // A refused line leaves the text untouched; nothing of it is kept.
        if (refuse_) return false;
        into_ += line;
        return true;
    }

private:
    std::string& into_;
    bool& refuse_;
};

struct CapturedLog {
    // The text and the flag stand before the back end on purpose: members end in reverse order, so
    // the back end goes first, while what its writer refers to still exists.
    std::string text;
    bool refuse = false;
    util::LogBackend backend;
    explicit CapturedLog(util::Level threshold) {
        backend.Configure(threshold, std::make_unique<MemoryWriter>(text, refuse));
    }
};

using testing_support::Lines;

TEST(LogLine, HasTheServiceLayout) {
    CapturedLog log(util::Level::Debug);
    const util::Logger logger("TaskImage", log.backend);
    logger.Info("compress ... {}", "/img/a.png");
    // Names the line of the Info call directly above; nothing may be put between the two.
    const int line = __LINE__ - 1;
    logger.Error("fail {}", 42);
    logger.Debug("ends with a line feed\n");

    const auto lines = Lines(log.text);
    // An ASSERT, because the lines are indexed below. The third message brought its own line feed
    // and still counts as one line.
    ASSERT_EQ(lines.size(), 3u);
    const std::string position = "log_test.cpp:" + std::to_string(line);
    // File and line fill a column of 20: "log_test.cpp:" has 13 characters, so a two-digit line
    // number makes 15 and leaves 5 spaces. A position longer than 20 would wrap the unsigned
    // subtraction around. Info has no colour code in front, yet the reset after the number is
    // there.
    const std::string info("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d " + position + std::string(20 - position.size(), ' ') +
                           " \\| INFO 001\x1b\\[0m \\|  TaskImage \u25b6 compress \\.\\.\\. /img/a\\.png$");
    EXPECT_TRUE(testing_support::FullMatch(lines[0], info)) << lines[0];
    // Finding the code at position 0, with the search limited to position 0, means that the line
    // starts with it.
    EXPECT_EQ(lines[1].rfind("\x1b[31m", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("| ERRO 002\x1b[0m |  TaskImage \u25b6 fail 42"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("\x1b[36m", 0), 0u);
    EXPECT_NE(lines[2].find("| DEBU 003\x1b[0m"), std::string::npos);
    // A message that ends with a line feed gets no second one.
    EXPECT_EQ(log.text.substr(log.text.size() - 2), "d\n");
}

TEST(LogLine, AMessageCannotStartLinesOfItsOwnOrSteerTheTerminal) {
    CapturedLog log(util::Level::Debug);
    const util::Logger logger("TaskImage", log.backend);
    // A file may be named so; a tool's error output may quote it.
    logger.Info("compress ... {}", "/img/a\n12:00:00.000 fake.cpp:1 | INFO 999\x1b[2J.png");
    // Two line feeds with different fates: the one inside the argument is escaped, the one that
    // ends the format just ends the record.
    logger.Error("exit status 1: {}\n", "first line\nsecond line");
    const auto lines = Lines(log.text);
    // Two records give two lines, although the messages carried three line feeds between them.
    ASSERT_EQ(lines.size(), 2u) << log.text;
    EXPECT_NE(lines[0].find("compress ... /img/a\\n12:00:00.000 fake.cpp:1 | INFO 999\\x1b[2J.png"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("exit status 1: first line\\nsecond line"), std::string::npos) << lines[1];
    EXPECT_EQ(log.text.back(), '\n');
}

TEST(LogLine, ColoursAndNamesEveryLevel) {
    const struct {
        util::Level level;
        std::string_view colour, name;
    } cases[] = {
        {util::Level::Critical, "\x1b[35m", "CRIT"},
        {util::Level::Error, "\x1b[31m", "ERRO"},
        {util::Level::Warning, "\x1b[33m", "WARN"},
        {util::Level::Notice, "\x1b[32m", "NOTI"},
        {util::Level::Info, "", "INFO"},
        {util::Level::Debug, "\x1b[36m", "DEBU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sequence is printed in hexadecimal, so 0x1000 reads "1000": three digits are the
        // least, not the most. The module is set to the right in 10 columns, so "web" gets 7
        // spaces in front besides the separator's own.
        const std::string line = util::FormatLogLine(c.level, "web", util::SourceLocation::Current(), 0x1000, "m");
        EXPECT_EQ(line.substr(0, c.colour.size()), c.colour);
        EXPECT_NE(line.find(std::string(" | ") + std::string(c.name) + " 1000\x1b[0m |        web \u25b6 m\n"),
                  std::string::npos)
            << line;
    }
}

// The name has 18 characters where the column has 10: the column grows and the message moves to
// the right.
TEST(LogLine, ALongModuleNameIsNotCut) {
    const std::string line =
        util::FormatLogLine(util::Level::Info, "a_very_long_module", util::SourceLocation::Current(), 1, "x");
    EXPECT_NE(line.find("\x1b[0m | a_very_long_module \u25b6 x\n"), std::string::npos) << line;
}

TEST(LogSequence, CountsOnlyRecordsThatPassTheThreshold) {
    CapturedLog log(util::Level::Info);
    const util::Logger logger("main", log.backend);
    // 4096 is 0x1000, so the numbers run from 001 to 1000 and pass from three digits to four. Were
    // the dropped records counted too, the first kept line would be 002 and the last 2000.
    for (int i = 0; i < 4096; ++i) {
        logger.Debug("dropped");
        logger.Info("kept {}", i);
    }
    const auto lines = Lines(log.text);
    ASSERT_EQ(lines.size(), 4096u);
    EXPECT_NE(lines.front().find("INFO 001\x1b[0m"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("INFO 1000\x1b[0m"), std::string::npos) << lines.back();
    EXPECT_EQ(log.text.find("dropped"), std::string::npos);
}

TEST(LogWriters, AFailedFirstDestinationSkipsTheRest) {
    std::string first, second;
    bool refuseFirst = false, refuseSecond = false;
    std::vector<std::unique_ptr<util::LogWriter>> destinations;
    destinations.push_back(std::make_unique<MemoryWriter>(first, refuseFirst));
    destinations.push_back(std::make_unique<MemoryWriter>(second, refuseSecond));
    // The writers move into the fan-out, but the strings and flags they refer to stay here, where
    // the test can reach them.
    util::FanOutWriter fanOut(std::move(destinations));
    EXPECT_TRUE(fanOut.Write("one\n"));
    refuseFirst = true;
    // The second destination would have taken "two", but it is not asked once the first has
    // refused. Both texts therefore hold the same lines.
    EXPECT_FALSE(fanOut.Write("two\n"));
    refuseFirst = false;
    // A refusal is not remembered: the next line is offered to the first destination again.
    EXPECT_TRUE(fanOut.Write("three\n"));
    EXPECT_EQ(first, "one\nthree\n");
    EXPECT_EQ(second, "one\nthree\n");
}

// NO_COLOR as a case sets it, and as it was again afterwards.
class NoColorSetting {
public:
    explicit NoColorSetting(std::optional<std::string> value) {
        // Copied into a string before the variable is changed, since the pointer from getenv need
        // not stay valid after setenv or unsetenv.
        if (const char* was = std::getenv("NO_COLOR")) was_ = was;
        if (value) {
            ::setenv("NO_COLOR", value->c_str(), 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
    }
    // Runs at the end of each pass of the loop that uses it, so no case sees the setting of the
    // one before.
    ~NoColorSetting() {
        if (was_) {
            ::setenv("NO_COLOR", was_->c_str(), 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
    }
    // A copy would put the old value back a second time, perhaps over a later setting.
    NoColorSetting(const NoColorSetting&) = delete;
    NoColorSetting& operator=(const NoColorSetting&) = delete;

private:
    // Empty optional: the variable was not set. That differs from set to an empty string, which is
    // put back as such.
    std::optional<std::string> was_;
};

// What a back end writing to this destination puts there: one record of
// each coloured level and a raw line in colour (the request log's kind).
std::string WrittenThrough(bool terminal) {
    // Back end and writer are made anew in each call, so after the case has set NO_COLOR, and are
    // gone when the call returns.
    const auto write = [](int fd) {
        util::LogBackend backend;
        backend.Configure(util::Level::Debug, std::make_unique<util::FdWriter>(fd));
        const util::Logger logger("web", backend);
        logger.Error("failed");
        logger.Warning("careful");
        logger.Notice("started");
        logger.Info("compressed");
        logger.Debug("pushed");
        backend.WriteRaw("[HTTP] |\x1b[97;42m 200 \x1b[0m| \"/images\"\n");
    };
    if (terminal) {
        testing_support::PseudoTerminal pty;
        write(pty.Terminal());
        // Closed before reading, so that the read can come to an end instead of waiting for more
        // until its time is up.
        pty.CloseTerminal();
        return pty.ReadToEnd(std::chrono::seconds(10)).value_or("(not read)");
    }
    int ends[2];
    // Nobody reads while the lines are written; that works because six short lines fit into the
    // pipe's buffer.
    if (::pipe2(ends, O_CLOEXEC) != 0) return "(no pipe)";
    util::Fd readEnd(ends[0]);
    write(util::Fd(ends[1]).Get());  // closed as the statement ends
    return testing_support::ReadUntilClosed(readEnd.Get(), std::chrono::seconds(10)).value_or("(not read)");
}

TEST(LogColour, OnlyATerminalGetsColourAndNoColorTakesItAway) {
    const struct {
        std::string_view name;
        bool terminal;
        // Without a value the variable is removed for the case, whatever the environment of the
        // test run holds.
        std::optional<std::string> noColor;
        bool coloured;
    } cases[] = {
        {"pipe", false, std::nullopt, false},
        {"terminal", true, std::nullopt, true},
        {"terminal, NO_COLOR=1", true, "1", false},
        {"pipe, NO_COLOR=1", false, "1", false},
        // The convention: set but empty is as good as unset.
        {"terminal, NO_COLOR empty", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the writing and live as long as this pass: its destructor puts the
        // variable back.
        const NoColorSetting setting(c.noColor);
        const std::string text = WrittenThrough(c.terminal);
        const auto lines = Lines(text);
        // Five records and the raw line.
        ASSERT_EQ(lines.size(), 6u) << text;
        if (c.coloured) {
            EXPECT_EQ(lines[0].rfind("\x1b[31m", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find("| ERRO 001\x1b[0m |        web \u25b6 failed"), std::string::npos) << lines[0];
            EXPECT_NE(lines[3].find("| INFO 004\x1b[0m |"), std::string::npos) << lines[3];
            EXPECT_EQ(lines[5], "[HTTP] |\x1b[97;42m 200 \x1b[0m| \"/images\"");
            continue;
        }
        // Looks through the whole text, so the codes within the raw line must be gone as well, not
        // only those of the records.
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        // Only the colour goes: the layout is whole.
        const std::string plain(
            "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} log_test\\.cpp:\\d+ +\\| ERRO 001 \\|        web \u25b6 failed$");
        EXPECT_TRUE(testing_support::FullMatch(lines[0], plain)) << lines[0];
        EXPECT_NE(lines[1].find("| WARN 002 |"), std::string::npos) << lines[1];
        EXPECT_NE(lines[4].find("| DEBU 005 |        web \u25b6 pushed"), std::string::npos) << lines[4];
        // Both codes around the status are taken out and the spaces stay: "|", code, " 200 ",
        // code, "|" becomes "| 200 |".
        EXPECT_EQ(lines[5], "[HTTP] | 200 | \"/images\"");
    }
}

TEST(LogFile, AppendsInAPrivateFileOfItsFolder) {
    const TempDir dir;
    const std::string folder = dir / "cache";
    // Opens the file anew for each line: the first pass has to make folder and file, the second
    // has to add to what is there and not empty it.
    for (const char* line : {"first\n", "second\n"}) {
        util::Result<util::Fd> file = util::OpenLogFile(folder);
        ASSERT_TRUE(file) << file.Error().Text();
        util::FdWriter writer(std::move(file).Value());
        EXPECT_TRUE(writer.Write(line));
    }
    const std::string path = folder + "/" + util::kLogFileName;
    EXPECT_EQ(ReadFile(path), "first\nsecond\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so a stray special bit
    // would fail here too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // A plain file stands where the folder should be: an error, not a log file somewhere else.
    WriteFile(dir / "a-file", "");
    EXPECT_FALSE(util::OpenLogFile(dir / "a-file"));
}

// The log names the user's files: it is never written through a link, nor
// into a file that another account made for us to fill.
TEST(LogFile, RefusesALinkOrAFileOfAnotherAccountInItsPlace) {
    const TempDir dir;
    std::filesystem::create_directory(dir / "linked");
    // The link points to a file that does not exist. An open that followed it would create that
    // file, which is what the check for "elsewhere" would notice.
    std::filesystem::create_symlink(dir / "elsewhere", dir / (std::string("linked/") + util::kLogFileName));
    EXPECT_FALSE(util::OpenLogFile(dir / "linked"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

    // The link half above runs for every account; only the rest needs root for its chown.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    std::filesystem::create_directory(dir / "planted");
    const std::string planted = dir / (std::string("planted/") + util::kLogFileName);
    WriteFile(planted, "");
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    const util::Result<util::Fd> refused = util::OpenLogFile(dir / "planted");
    ASSERT_FALSE(refused);
    // The text is checked as well, so that a refusal for some other reason does not pass for this
    // one.
    EXPECT_NE(refused.Error().Text().find("another account"), std::string::npos) << refused.Error().Text();
}

TEST(LogConcurrency, LinesFromManyThreadsNeverInterleave) {
    CapturedLog log(util::Level::Info);
    const util::Logger logger("web", log.backend);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 500; ++i) logger.Info("thread {} line {} {}", t, i, std::string(100, 'x'));
        });
    }
    // All threads must have ended before the text is read, since the test reads the string without
    // a lock.
    for (auto& thread : threads) thread.join();
    const auto lines = Lines(log.text);
    // 8 threads with 500 lines each.
    ASSERT_EQ(lines.size(), 4000u);
    const std::string whole(".* INFO [0-9a-f]{3,}\x1b\\[0m \\|        web \u25b6 thread \\d line \\d+ x{100}$");
    std::uint64_t previous = 0;
    for (const auto& line : lines) {
        ASSERT_TRUE(testing_support::FullMatch(line, whole)) << line;
        const auto at = line.find("INFO ") + 5;
        // Reads the hexadecimal digits from behind "INFO " up to the escape character of the
        // colour reset: "00a" gives 10, and the last line's "fa0" gives 4000.
        const std::uint64_t sequence = std::stoull(line.substr(at, line.find('\x1b', at) - at), nullptr, 16);
        // Numbers must rise by one from line to line, so taking a number and writing its line has
        // to be one step. Otherwise the line with 8 could land before the one with 7.
        EXPECT_EQ(sequence, previous + 1);
        previous = sequence;
    }
}

}  // namespace
