// The board where a one-shot run's images end: every end counted once, an
// earlier run's result told from this run's, the compressor's reason kept;
// and the progress line drawn from the board's looks.
#include "app/cli/outcome_board.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "app/cli/report_display.hpp"
#include "app/task/image_model.hpp"
#include "app/util/fd.hpp"
#include "tests/support/pseudo_terminal.hpp"

namespace {

using cli::Mode;
using cli::Outcome;
using cli::OutcomeBoard;

task::ImageList NewBoardImages(int count, std::int64_t size) {
    task::ImageList images;
    for (int i = 0; i < count; ++i) images.push_back(task::NewTaskImage("/b/" + std::to_string(i) + ".png", size));
    return images;
}

// A compression's report as the job makes it: the image's sizes before and after.
task::CompressionReport Report(const task::TaskImage& image, task::Outcome outcome,
                               task::FailureReason reason = task::FailureReason::None, std::string detail = {}) {
    const bool succeeded = outcome == task::Outcome::Compressed || outcome == task::Outcome::AlreadyCompressed;
    const std::int64_t before = image.OriginalSize.load();
    const std::int64_t after = succeeded ? image.CompressedSize.load() : before;
    return {outcome, reason, {before, after}, util::Error(std::move(detail))};
}

TEST(OutcomeBoard, CountsEveryEndOnceWhateverThreadTellsIt) {
    OutcomeBoard board(Mode::Compress);
    const task::ImageList images = NewBoardImages(40, 100);
    // Some end before the include has told the board what to expect.
    board.OnCompressStart(images[0]);
    board.OnCompressEnd(images[0], Report(*images[0], Outcome::NotSmaller, task::FailureReason::NotSmaller));
    board.Expect(images);
    EXPECT_FALSE(board.AllDone());
    std::vector<std::jthread> compressions;
    for (std::size_t i = 1; i < images.size(); ++i) {
        compressions.emplace_back([&board, image = images[i], i] {
            board.OnCompressStart(image);
            if (i % 2 == 0) {
                image->CompressedSize.store(40);
                board.OnCompressEnd(image, Report(*image, Outcome::Compressed));
            } else {
                board.OnCompressEnd(image, Report(*image, Outcome::NotSmaller, task::FailureReason::NotSmaller));
            }
            // A second word about the same image changes nothing.
            board.OnCompressEnd(image, Report(*image, Outcome::Failed, task::FailureReason::ToolFailed));
        });
    }
    // Looks taken while the compressions go on.
    std::vector<cli::Finished> finished;
    for (int look = 0; look < 100; ++look) {
        for (auto& image : board.TakeFinished()) finished.push_back(std::move(image));
        (void)board.Look();
    }
    compressions.clear();
    EXPECT_TRUE(board.AllDone());
    for (auto& image : board.TakeFinished()) finished.push_back(std::move(image));
    ASSERT_EQ(finished.size(), images.size());
    cli::Tally tally;
    for (const auto& image : finished) tally.Add(image);
    EXPECT_EQ(tally.compressed, 19);
    EXPECT_EQ(tally.notSmaller, 21);
    EXPECT_EQ(tally.failed, 0);
    EXPECT_EQ(tally.bytesBefore, 4000);
    EXPECT_EQ(tally.bytesAfter, 19 * 40 + 21 * 100);
    const cli::RunLook look = board.Look();
    EXPECT_EQ(look.done, 40);
    EXPECT_EQ(look.total, 40);
    EXPECT_EQ(look.workDone, 4000);
    EXPECT_EQ(look.workTotal, 4000);
}

TEST(OutcomeBoard, TellsAnEarlierRunsResultFromThisRunsOwn) {
    OutcomeBoard board(Mode::Compress);
    const auto earlier =
        task::NewCompressedTaskImage("/b/earlier.png", task::RecalledCompression{1000, "/cache/x", {}, {}}, 300);
    const auto fresh = task::NewTaskImage("/b/fresh.png", 500);
    board.Expect({earlier, fresh});
    const std::vector<cli::Finished> first = board.TakeFinished();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "/b/earlier.png");
    EXPECT_EQ(first[0].outcome, Outcome::AlreadyCompressed);
    EXPECT_EQ(first[0].before, 1000);
    EXPECT_EQ(first[0].after, 300);
    // An image recalled is no work: the time left is the fresh one's.
    EXPECT_EQ(board.Look().workTotal, 500);
    EXPECT_EQ(board.Look().workDone, 0);
    EXPECT_FALSE(board.AllDone());

    // A restore takes nothing for done by itself.
    OutcomeBoard restore(Mode::Restore);
    restore.Expect({earlier, fresh});
    EXPECT_TRUE(restore.TakeFinished().empty());
    EXPECT_EQ(restore.Look().workTotal, 1500);
}

TEST(OutcomeBoard, AFailureCarriesTheCompressorsReason) {
    OutcomeBoard board(Mode::Compress);
    const task::ImageList images = NewBoardImages(4, 10);
    board.Expect(images);
    board.OnCompressEnd(images[0],
                        Report(*images[0], Outcome::Failed, task::FailureReason::ToolFailed, "exit status 3"));
    // What the step said goes with a failure of the tools only.
    board.OnCompressEnd(images[1], Report(*images[1], Outcome::FileFailed, task::FailureReason::Missing, "stat: gone"));
    // Once the run stops, a failure is the stop's doing.
    board.NoteStopping();
    board.OnCompressEnd(images[2], Report(*images[2], Outcome::Failed, task::FailureReason::ToolFailed));
    const std::vector<cli::Finished> finished = board.TakeFinished();
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished[0].outcome, Outcome::Failed);
    EXPECT_EQ(finished[0].failure, task::FailureReason::ToolFailed);
    EXPECT_EQ(finished[0].reason, "exit status 3");
    EXPECT_EQ(finished[1].outcome, Outcome::Failed);
    EXPECT_EQ(finished[1].failure, task::FailureReason::Missing);
    EXPECT_EQ(finished[1].reason, "");
    EXPECT_EQ(finished[2].outcome, Outcome::NotDone);

    const std::vector<cli::Finished> unfinished = board.TakeUnfinished();
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0].path, "/b/3.png");
    EXPECT_EQ(unfinished[0].outcome, Outcome::NotDone);
    EXPECT_TRUE(board.AllDone());
}

// The ends a look is taken with may be newer than the look: an image the
// stop ends between the two, or the stopped run's unfinished ones, taken
// after the look. The line counts what the look says, never less than none.
TEST(ReportDisplay, TheProgressLineNeverCountsBelowNothing) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const util::Fd reading(ends[0]);
    util::Fd writing(ends[1]);
    OutcomeBoard board(Mode::Compress);
    const task::ImageList images = NewBoardImages(3, 10);
    board.Expect(images);
    {
        cli::ReportDisplay display(writing.Get(), cli::ReportDisplay::Style::ProgressLine, Mode::Compress);
        display.Update(board.TakeFinished(), board.Look(), std::chrono::milliseconds(0));
        board.NoteStopping();
        const cli::RunLook before = board.Look();
        board.OnCompressEnd(images[0], Report(*images[0], Outcome::Failed, task::FailureReason::ToolFailed));
        display.Update(board.TakeFinished(), before, std::chrono::milliseconds(0));
        const cli::RunLook beforeTheRest = board.Look();
        display.Update(board.TakeUnfinished(), beforeTheRest, std::chrono::milliseconds(0));
        EXPECT_EQ(board.Look().notDone, 3);
        EXPECT_EQ(display.Counts().notDone, 3);
        display.End(board.Look());
    }
    writing.Reset();
    const std::string out = testing_support::ReadUntilClosed(reading.Get(), std::chrono::seconds(10)).value_or("");
    EXPECT_NE(out.find("\r["), std::string::npos) << out;
    EXPECT_NE(out.find("0/3 images"), std::string::npos) << out;
    EXPECT_EQ(out.find("-1/3"), std::string::npos) << out;
    EXPECT_EQ(out.find("-3/3"), std::string::npos) << out;
    EXPECT_NE(out.find("not done     3\n"), std::string::npos) << out;
}

}  // namespace
