// The pure parts of the one-shot command: sizes, lines, the summary, the
// progress line, the counting of outcomes and the words after "compress".
#include "app/cli/report_text.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/cli/command_line.hpp"
#include "app/cli/human_size.hpp"
#include "app/cli/progress_line.hpp"
#include "app/cli/tally.hpp"

namespace {

using cli::Finished;
using cli::Mode;
using cli::Outcome;
using namespace std::chrono_literals;

// The table is the page's too (tests/browser/size_texts.test.mjs): the two
// must print the same text for the same count.
TEST(HumanSize, CountsByThousandsWithOneDecimalRoundedHalfUp) {
    // VELK_SOURCE_DIR has to be a string literal macro, since it is joined to the path at compile
    // time. The table is then found whatever directory the test runs from.
    std::ifstream file(VELK_SOURCE_DIR "/tests/data/size_texts.json");
    // Stops the test here: parsing a stream that did not open would throw and hide the cause.
    ASSERT_TRUE(file.is_open());
    const nlohmann::json table = nlohmann::json::parse(file);
    // A table cut down to nothing would let the loop below pass without checking a thing, so at
    // least eleven rows are demanded.
    ASSERT_GT(table.at("cases").size(), 10u);
    // Each row is a pair: the byte count first, then the text wanted for it.
    for (const auto& c : table.at("cases")) {
        const auto bytes = c.at(0).get<std::int64_t>();
        SCOPED_TRACE(bytes);
        EXPECT_EQ(cli::HumanSize(bytes), c.at(1).get<std::string>());
    }
}

// The change is (after - before) / before, to one decimal: 1000 to 650 is -350/1000, "-35.0%". A
// growth carries a plus sign. 100000 to 99999 is -0.001%, which rounds to zero and must then lose
// its minus. With a before of 0 there is nothing to divide by, and the text is a lone dash.
TEST(ChangeText, GivesTheSignedChangeInPercentOfBefore) {
    const struct {
        std::int64_t before, after;
        std::string_view want;
    } cases[] = {
        {1000, 650, "-35.0%"},   {1000, 1025, "+2.5%"}, {1000, 1000, "0.0%"},
        {100000, 99999, "0.0%"}, {0, 10, "-"},          {3, 1, "-66.7%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " " + std::to_string(c.after));
        EXPECT_EQ(cli::ChangeText(c.before, c.after), c.want);
    }
}

// The initializers follow the order of Finished: path, outcome, before, after, reason and, where
// given, the failure. Compressed and already compressed images show both sizes and the percentage;
// not smaller and restored ones show the sizes alone; the other outcomes show no sizes, even
// though the rows fill them in. A failure kind brings its own words and puts the tool's text in
// brackets, while a reason without a kind follows the colon as it is.
TEST(ImageLine, TellsThePathTheOutcomeAndTheSizesOrTheReason) {
    const struct {
        std::string_view name;
        Finished image;
        std::string_view want;
    } cases[] = {
        {"compressed",
         {"/p/a.png", Outcome::Compressed, 2048, 1024, ""},
         "/p/a.png: compressed, 2.0 kB \u2192 1.0 kB (-50.0%)\n"},
        {"earlier run",
         {"/p/a.png", Outcome::AlreadyCompressed, 4096, 1024, ""},
         "/p/a.png: already compressed, 4.1 kB \u2192 1.0 kB (-75.0%)\n"},
        {"not smaller", {"/p/b.jpg", Outcome::NotSmaller, 700, 700, ""}, "/p/b.jpg: not smaller, 700 B \u2192 700 B\n"},
        {"failed", {"/p/c.png", Outcome::Failed, 9, 9, "exit status 3"}, "/p/c.png: failed: exit status 3\n"},
        // The reason's words, and what the tool said after them.
        {"read-only",
         {"/p/c.png", Outcome::Failed, 9, 9, "", task::FailureReason::ReadOnly},
         "/p/c.png: failed: read-only\n"},
        {"tool failed",
         {"/p/c.png", Outcome::Failed, 9, 9, "exit status 3", task::FailureReason::ToolFailed},
         "/p/c.png: failed: the tools could not make a valid smaller image (exit status 3)\n"},
        {"not done", {"/p/d.png", Outcome::NotDone, 9, 9, ""}, "/p/d.png: not done\n"},
        {"restored", {"/p/a.png", Outcome::Restored, 1024, 2048, ""}, "/p/a.png: restored, 1.0 kB \u2192 2.0 kB\n"},
        {"nothing", {"/p/b.jpg", Outcome::NothingToRestore, 7, 7, ""}, "/p/b.jpg: nothing to restore\n"},
        {"nothing, and why",
         {"/p/b.jpg", Outcome::NothingToRestore, 7, 7, "its original was let go"},
         "/p/b.jpg: nothing to restore: its original was let go\n"},
        // A name or a reason cannot start a line of its own.
        {"line feed", {"/p/x\ny.png", Outcome::Failed, 1, 1, "bad\nthing"}, "/p/x\\ny.png: failed: bad\\nthing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::ImageLine(c.image), c.want);
    }
}

// Builds a tally through Add, so the exit status and summary tests below rest on the same counting
// as a run's own ends. Counts that do not come from an image, such as missingPaths and
// originalsKept, are set by hand on the result.
cli::Tally TallyOf(std::initializer_list<Finished> images) {
    cli::Tally tally;
    for (const auto& image : images) tally.Add(image);
    return tally;
}

TEST(Tally, CountsEachOutcomeAndTheBytes) {
    const cli::Tally tally = TallyOf({
        {"a", Outcome::Compressed, 1000, 400, ""},
        {"b", Outcome::AlreadyCompressed, 500, 100, ""},
        {"c", Outcome::NotSmaller, 300, 300, ""},
        {"d", Outcome::Failed, 200, 200, "why"},
        {"e", Outcome::NotDone, 50, 50, ""},
    });
    // An image counts here whatever its end, so this is the number of entries and not the sum of
    // the fields below, where "b" is counted twice.
    EXPECT_EQ(tally.images, 5);
    EXPECT_EQ(tally.compressed, 2);  // the earlier run's result counts as compressed
    EXPECT_EQ(tally.alreadyCompressed, 1);
    EXPECT_EQ(tally.notSmaller, 1);
    EXPECT_EQ(tally.failed, 1);
    EXPECT_EQ(tally.notDone, 1);
    // Failed and undone images add their sizes too: 1000 + 500 + 300 + 200 + 50 = 2050. After the
    // run it is 400 + 100 + 300 + 200 + 50 = 1050, so only "a" and "b" make the difference.
    EXPECT_EQ(tally.bytesBefore, 2050);
    EXPECT_EQ(tally.bytesAfter, 1050);
    const cli::Tally restore =
        TallyOf({{"a", Outcome::Restored, 400, 1000, ""}, {"b", Outcome::NothingToRestore, 9, 9, ""}});
    EXPECT_EQ(restore.restored, 1);
    EXPECT_EQ(restore.nothingToRestore, 1);
    EXPECT_EQ(restore.compressed + restore.failed, 0);
}

// A signal decides the status before the tally does: it gives 128 plus its number, so SIGINT (2)
// is 130 and SIGTERM (15) is 143, even when each image ended well or there was none. Without a
// signal, one failed image, one undone image or one missing path is enough for 1. An image that
// got no smaller or had nothing to restore is no failure.
TEST(ExitStatus, IsZeroOnlyWhenNothingFailedOrWasLeftUndone) {
    // Holds no image at all, so the 1 wanted for it can come from the missing path alone.
    cli::Tally missing;
    missing.missingPaths = 1;
    const struct {
        std::string_view name;
        cli::Tally tally;
        std::optional<int> signal;
        int want;
    } cases[] = {
        {"all fine",
         TallyOf({{"a", Outcome::Compressed, 2, 1, ""},
                  {"b", Outcome::NotSmaller, 1, 1, ""},
                  {"c", Outcome::AlreadyCompressed, 2, 1, ""}}),
         {},
         0},
        {"restore fine",
         TallyOf({{"a", Outcome::Restored, 1, 2, ""}, {"b", Outcome::NothingToRestore, 1, 1, ""}}),
         {},
         0},
        {"no images", {}, {}, 0},
        {"one failed", TallyOf({{"a", Outcome::Compressed, 2, 1, ""}, {"b", Outcome::Failed, 1, 1, "x"}}), {}, 1},
        {"missing path", missing, {}, 1},
        {"not done", TallyOf({{"a", Outcome::NotDone, 1, 1, ""}}), {}, 1},
        {"interrupted", TallyOf({{"a", Outcome::Compressed, 2, 1, ""}}), SIGINT, 130},
        {"terminated", {}, SIGTERM, 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::ExitStatus(c.tally, c.signal), c.want);
    }
}

TEST(SummaryTable, ListsTheCountsTheSizesAndTheSaving) {
    // The sizes add up to 3072 + 1024 = 4096 before and 1024 + 512 = 1536 after. The saving is
    // 2560, printed as 2.6 kB, and 2560 / 4096 is 62.5%. The last two images have no bytes, so
    // that they change the counts only.
    const cli::Tally tally = TallyOf({
        {"a", Outcome::Compressed, 3072, 1024, ""},
        {"b", Outcome::AlreadyCompressed, 1024, 512, ""},
        {"c", Outcome::NotSmaller, 0, 0, ""},
        {"d", Outcome::Failed, 0, 0, "why"},
    });
    // The values start two columns after the longest label, so the padding differs between the
    // modes: "not smaller" sets it here, "nothing to restore" in the restore below. A failed count
    // of 0 still gets its row, but the rows for undone images and missing paths appear only when
    // they have something to tell.
    EXPECT_EQ(cli::SummaryTable(tally, Mode::Compress),
              "images       4\n"
              "compressed   2 (1 already compressed)\n"
              "not smaller  1\n"
              "failed       1\n"
              "size         4.1 kB \u2192 1.5 kB\n"
              "saved        2.6 kB (62.5%)\n");
    // The undone image weighs the same on both sides: 512 + 10 = 522 B before, 2048 + 10 = 2058 B,
    // or 2.1 kB, after. A restore has no row for a saving.
    cli::Tally stopped = TallyOf({{"a", Outcome::Restored, 512, 2048, ""}, {"b", Outcome::NotDone, 10, 10, ""}});
    stopped.missingPaths = 2;
    EXPECT_EQ(cli::SummaryTable(stopped, Mode::Restore),
              "images              2\n"
              "restored            1\n"
              "nothing to restore  0\n"
              "failed              0\n"
              "not done            1\n"
              "paths missing       2\n"
              "size                522 B \u2192 2.1 kB\n");
    // An empty tally must not divide by its zero size: the percentage becomes a dash, as in
    // ChangeText.
    EXPECT_EQ(cli::SummaryTable({}, Mode::Compress),
              "images       0\ncompressed   0\nnot smaller  0\nfailed       0\nsize         0 B \u2192 0 B\nsaved      "
              "  0 B (-)\n");
}

// What the saving costs in the cache: beside it for a compression, a row of
// its own for a restore; nothing when it is not known.
TEST(SummaryTable, TellsTheOriginalsKeptWhenKnown) {
    // Only the end of the table is compared. 3072 - 1024 = 2048 saved is 2.0 kB and 66.7%; the
    // 3072 bytes kept are rounded up to 3.1 kB.
    cli::Tally compressed = TallyOf({{"a", Outcome::Compressed, 3072, 1024, ""}});
    compressed.originalsKept = 3072;
    EXPECT_TRUE(cli::SummaryTable(compressed, Mode::Compress)
                    .ends_with("saved        2.0 kB (66.7%); originals kept: 3.1 kB\n"));
    cli::Tally restored = TallyOf({{"a", Outcome::Restored, 1024, 3072, ""}});
    // Zero is a known amount and gets its row. Left unset, as in the restore of the test before,
    // the row is absent.
    restored.originalsKept = 0;
    EXPECT_TRUE(cli::SummaryTable(restored, Mode::Restore).ends_with("originals kept      0 B\n"))
        << cli::SummaryTable(restored, Mode::Restore);
}

// The text is laid out first and the bar takes what remains, up to 30 cells. For "half" the text
// is 43 columns; at width 60, 59 may be used, and 16 remain for two brackets, two spaces and 12
// cells, half of them filled. At width 55 only 7 cells would remain, and the bar is dropped.
// Narrower still, the text itself is cut, even in the middle of a part. A saving or time that is
// not set is left out with its words.
TEST(ProgressLine, FitsTheWidthWithTheBarFirstToGo) {
    const cli::Progress half{5, 10, 1536, 65s};
    const struct {
        std::string_view name;
        cli::Progress progress;
        std::size_t width;
        std::string_view want;
    } cases[] = {
        {"wide", half, 100, "[###############---------------]  5/10 images  saved 1.5 kB  about 1m05s left"},
        {"bar shrinks", half, 60, "[######------]  5/10 images  saved 1.5 kB  about 1m05s left"},
        {"bar goes", half, 55, "5/10 images  saved 1.5 kB  about 1m05s left"},
        {"text cut", half, 20, "5/10 images  saved "},
        {"no rate yet", {0, 3, 0, std::nullopt}, 40, "[--------------]  0/3 images  saved 0 B"},
        {"restore", {3, 3, std::nullopt, std::nullopt}, 30, "[###############]  3/3 images"},
        {"no width", half, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = cli::ProgressLine(c.progress, c.width);
        EXPECT_EQ(line, c.want);
        // The line stays at least one column short of the width. At width 0 the bound is raised to
        // 1, so that the empty line still passes a strict comparison.
        EXPECT_LT(line.size(), std::max<std::size_t>(c.width, 1));
    }
}

// The estimate is elapsed * (total - done) / done: 3 s for 25 of 100 leaves 3 * 75 / 25 = 9 s.
// Fractions go up to the next whole second, so 1001 ms becomes 2 s. With nothing done there is no
// rate to scale by, and the result is empty instead of a division by zero.
TEST(TimeLeft, ScalesTheTimeSoFarByTheWorkLeft) {
    const struct {
        std::string_view name;
        std::chrono::milliseconds elapsed;
        std::int64_t done, total;
        std::optional<std::chrono::seconds> want;
    } cases[] = {
        {"half done", 10s, 50, 100, 10s},           {"a quarter", 3s, 25, 100, 9s},
        {"rounded up", 1001ms, 1, 2, 2s},           {"all done", 7s, 100, 100, 0s},
        {"nothing done", 5s, 0, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::TimeLeft(c.elapsed, c.done, c.total), c.want);
    }
}

// The smaller unit is padded to two digits, and from an hour on the seconds are dropped: 7380 s is
// 2 h and 3 min, "2h03m". A negative duration reads as "0s".
TEST(DurationText, UsesTheTwoLargestUnits) {
    const struct {
        std::chrono::seconds duration;
        std::string_view want;
    } cases[] = {
        {0s, "0s"},        {59s, "59s"},     {60s, "1m00s"},   {65s, "1m05s"},
        {3599s, "59m59s"}, {3600s, "1h00m"}, {7380s, "2h03m"}, {-3s, "0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration.count());
        EXPECT_EQ(cli::DurationText(c.duration), c.want);
    }
}

// One dash or two mean the same flag. After "--" each word is a path, even "-restore", and a lone
// "-" is a path anywhere.
TEST(ParseCompressWords, TakesRestoreAnywhereBeforeTheEndOfFlags) {
    const struct {
        std::string_view name;
        std::vector<std::string> words;
        Mode mode;
        std::vector<std::string> paths;
    } cases[] = {
        {"paths", {"a", "b/c"}, Mode::Compress, {"a", "b/c"}},
        {"restore first", {"-restore", "a"}, Mode::Restore, {"a"}},
        {"restore last", {"a", "--restore"}, Mode::Restore, {"a"}},
        {"after --", {"--", "-restore", "-"}, Mode::Compress, {"-restore", "-"}},
        {"lone dash", {"-"}, Mode::Compress, {"-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = cli::ParseCompressWords(c.words, "velk");
        const auto* request = std::get_if<cli::CompressRequest>(&parsed);
        // get_if gives null when the words were refused or asked for help, so the test must stop
        // before request is used.
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->mode, c.mode);
        EXPECT_EQ(request->paths, c.paths);
        // With neither a profile nor a strip flag the request holds no settings of its own, which
        // differs from holding the default ones.
        EXPECT_EQ(request->Settings(), std::nullopt);
    }
}

// Either flag alone yields complete settings: the profile falls back to Balanced, and the second
// member is true unless -strip is given. The word after -profile is taken as its value, so in the
// last row "smaller" is the profile while "lossless" stays a path.
TEST(ParseCompressWords, TakesAProfileAndStripForTheRun) {
    using img::Profile;
    const struct {
        std::string_view name;
        std::vector<std::string> words;
        img::CompressionSettings settings;
        std::vector<std::string> paths;
    } cases[] = {
        {"profile then its name", {"-profile", "lossless", "a"}, {Profile::Lossless, true}, {"a"}},
        {"with =", {"a", "--profile=smaller"}, {Profile::Smaller, true}, {"a"}},
        {"strip alone", {"-strip", "a"}, {Profile::Balanced, false}, {"a"}},
        {"both", {"a", "-strip", "-profile", "balanced"}, {Profile::Balanced, false}, {"a"}},
        {"a path named like a profile", {"-profile", "smaller", "lossless"}, {Profile::Smaller, true}, {"lossless"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = cli::ParseCompressWords(c.words, "velk");
        const auto* request = std::get_if<cli::CompressRequest>(&parsed);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->Settings(), c.settings);
        EXPECT_EQ(request->paths, c.paths);
    }
}

// A flag or "--" does not count as a path. An unknown flag is named with a single dash however it
// was typed, so "--dry-run" is reported as "-dry-run".
TEST(ParseCompressWords, RefusesNoPathAndUnknownFlagsWithTheUsage) {
    const struct {
        std::string_view name;
        std::vector<std::string> words;
        std::string_view problem;
    } cases[] = {
        {"nothing", {}, "compress: no path given"},
        {"only a flag", {"-restore"}, "compress: no path given"},
        {"only --", {"--"}, "compress: no path given"},
        {"unknown flag", {"-fast", "a"}, "flag provided but not defined: -fast"},
        {"unknown long flag", {"a", "--dry-run"}, "flag provided but not defined: -dry-run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = cli::ParseCompressWords(c.words, "velk");
        const auto* refused = std::get_if<cli::CommandRefused>(&parsed);
        ASSERT_NE(refused, nullptr);
        // rfind with position 0 tests for a prefix: the problem must open the message, and the
        // usage may follow anywhere after it.
        EXPECT_EQ(refused->message.rfind(c.problem, 0), 0u) << refused->message;
        EXPECT_NE(
            refused->message.find(
                "Usage: velk [options] compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH..."),
            std::string::npos);
    }
}

// Help is an alternative of its own, apart from a refusal, and it wins over a missing path: "-h"
// alone is not answered with "no path given".
TEST(ParseCompressWords, AHelpFlagAnywhereBeforeTheEndOfFlagsAsksForTheUsage) {
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"-h"}, {"a", "-help"}, {"--help", "a"}, {"-restore", "a", "--h"}}) {
        SCOPED_TRACE(testing::PrintToString(words));
        const auto parsed = cli::ParseCompressWords(words, "velk");
        const auto* help = std::get_if<cli::HelpAsked>(&parsed);
        ASSERT_NE(help, nullptr);
        // Here the usage opens the text, with no problem before it, and the list of flags comes
        // later.
        EXPECT_EQ(
            help->text.rfind(
                "Usage: velk [options] compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH...\n", 0),
            0u)
            << help->text;
        EXPECT_NE(help->text.find("  -restore "), std::string::npos) << help->text;
    }
    // Past "--" the same word is an ordinary path, so a file named "-h" can still be compressed.
    const std::vector<std::string> pathAfterEnd{"--", "-h"};
    const auto parsed = cli::ParseCompressWords(pathAfterEnd, "velk");
    // Checked first because std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<cli::CompressRequest>(parsed));
    EXPECT_EQ(std::get<cli::CompressRequest>(parsed).paths, std::vector<std::string>{"-h"});
}

}  // namespace
