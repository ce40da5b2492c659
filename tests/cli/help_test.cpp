// The real velk binary asked how to call it: the help lists the service and
// every command, a command's usage its options, both on standard output with
// status 0; a word or flag that is no command or option is refused with a
// usage line on the error console and status 2.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

// Each test runs the real program through AskVelk and checks the exit status and both output
// streams it hands back. Every call is a separate process with its own temporary folder, so no
// case depends on an earlier one. The first two tests expect status 0 and an empty error stream;
// the last expects status 2 and an empty standard output.
struct Asked {
    // An empty optional never equals 0 or 2, so a run that yields no status fails the comparison
    // instead of passing by chance.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Usable leaves the cache path absent, while AFile puts a regular file there, which cannot serve
// as a folder.
enum class Cache { Usable, AFile };

// velk with the arguments, without a home or data folder to fall back on.
// Help needs no cache folder: by default it is given a file as one.
Asked AskVelk(const std::vector<std::string>& arguments, Cache cache = Cache::AFile) {
    // Declared before the child, so it is destroyed after it: the folder outlives the process that
    // was given a path in it.
    const testing_support::TempDir dir;
    if (cache == Cache::AFile) testing_support::WriteFile(dir / "cache", "not a folder");
    // The cache option stands before the caller's words, so velk reads it as its own and not the
    // command's: velk -cacheDir DIR/cache compress -h.
    std::vector<std::string> argv{VELK_BINARY, "-cacheDir", dir / "cache"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"velk_debug", std::nullopt}});
    Asked asked;
    // The wait comes before both streams are read, so they are collected from a finished run.
    asked.status = child.Wait(30s);
    asked.out = child.Stdout();
    asked.err = child.Stderr();
    return asked;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VelkHelp, ListsTheServiceAndEveryCommandOnStandardOutput) {
    // The reference text: every spelling below must print exactly the same bytes.
    const Asked first = AskVelk({"-h"});
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-h"}, {"-help"}, {"--help"}, {"help"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const Asked asked = AskVelk(arguments);
        EXPECT_EQ(asked.status, 0) << asked.err;
        EXPECT_EQ(asked.err, "");
        EXPECT_EQ(asked.out, first.out);
        // The macro is a string literal that joins its neighbours at compile time; the usage must
        // name the program just as argv[0] did.
        EXPECT_TRUE(asked.out.starts_with("Usage: " VELK_BINARY " [options] [COMMAND [ARGUMENTS]]\n")) << asked.out;
        // One line each: the service, the commands, then the service's options.
        for (const char* line :
             {"\n  (none)    serve the page and the API", "\n  compress  compress the images",
              "\n  watch     keep the folders given compressed", "\n  forget    keep the compressed images",
              "\n  cache     tell what the cache folder", "\n  help      print this text", "\n  -cacheDir string\n",
              "\n  -port int\n", "\n  -settle duration\n"}) {
            // The leading newline in each part ties it to the start of a line, so a mention inside
            // another description does not count.
            EXPECT_TRUE(Has(asked.out, line)) << line << "\n" << asked.out;
        }
    }
}

TEST(VelkHelp, ACommandsUsageListsItsOptions) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    } cases[] = {
        {{"compress", "-h"},
         {"Usage: " VELK_BINARY
          " [options] compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH...\n",
          "\n  -restore ", "\n  -- "}},
        {{"compress", "a.png", "--help"},
         {"compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH...\n", "\n  -restore "}},
        {{"help", "compress"},
         {"compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH...\n", "\n  -restore "}},
        {{"watch", "-h"},
         {"Usage: " VELK_BINARY
          " [options] watch [-settle DURATION] [-profile lossless|balanced|smaller] [-strip] PATH...\n",
          "\n  -settle DURATION ", "\n  -strip ", "\n  -- "}},
        {{"watch", "/a", "--help"}, {"watch [-settle DURATION]", "\n  -profile NAME "}},
        {{"help", "watch"}, {"watch [-settle DURATION]", "\n  -settle DURATION "}},
        {{"cache", "-h"}, {"cache [-prune]\n", "\n  -prune "}},
        {{"help", "forget"}, {"forget PATH...\n", "\n  -h, -help "}},
        {{"forget", "-help"}, {"forget PATH...\n", "\n  -h, -help "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Asked asked = AskVelk(c.arguments);
        EXPECT_EQ(asked.status, 0) << asked.err;
        EXPECT_EQ(asked.err, "");
        EXPECT_TRUE(asked.out.starts_with("Usage: ")) << asked.out;
        // Parts are sought independently, so their order in the text is not checked.
        for (const std::string& line : c.lines) EXPECT_TRUE(Has(asked.out, line)) << line << "\n" << asked.out;
    }
}

TEST(VelkHelp, UnknownWordsAndFlagsAreRefusedWithAUsageLine) {
    const struct {
        std::vector<std::string> arguments;
        std::string problem;
    } cases[] = {
        {{"shrink"}, "velk: unknown command \"shrink\""},
        {{"help", "shrink"}, "velk: unknown command \"shrink\""},
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"compress", "-fast", "a.png"}, "flag provided but not defined: -fast"},
        {{"cache", "-fast"}, "cache: unexpected \"-fast\""},
        {{"watch", "-fast", "/a"}, "flag provided but not defined: -fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // With a file as the cache, a complaint about the folder could come in place of the
        // refusal expected here.
        const Asked asked = AskVelk(c.arguments, Cache::Usable);
        EXPECT_EQ(asked.status, 2);
        EXPECT_EQ(asked.out, "");
        // The problem must open the error stream, so any warning printed before it fails the case.
        EXPECT_TRUE(asked.err.starts_with(c.problem)) << asked.err;
        // The newline before the word requires the usage on a line after the problem.
        EXPECT_TRUE(Has(asked.err, "\nUsage")) << asked.err;
    }
}

}  // namespace
