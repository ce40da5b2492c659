/*
 * Collects each image's end once, whichever thread reports it, and turns it into a queue of ends
 * for the report and running counts of images and bytes. The hooks, Restored, Expect and
 * TakeUnfinished all go through finish, which drops a second end for the same ID. Expect may come
 * after the first hooks, so it adds to the counts and resets none.
 */
#include "app/cli/outcome_board.hpp"

#include <utility>

namespace cli {

void OutcomeBoard::OnCompressStart(const std::shared_ptr<task::TaskImage>& image) {
    const util::MutexLock lock(mutex_);
    started_.insert(image->ID);
}

Finished FinishedOf(const task::TaskImage& image, const task::CompressionReport& report, bool stopping) {
    const task::Sizes sizes = report.sizes;
    // A failure repeats the size before as the size after, so it shows no saving. NotSmaller is
    // tested ahead of stopping: that verdict stands even when a stop is under way.
    if (report.Succeeded()) return Finished{image.Path, report.outcome, sizes.before, sizes.after, {}};
    Finished finished{image.Path, Outcome::Failed, sizes.before, sizes.before, {}};
    finished.failure = report.reason;
    if (report.outcome == Outcome::NotSmaller) {
        finished.outcome = Outcome::NotSmaller;
        finished.failure = task::FailureReason::None;
    } else if (stopping) {
        finished.outcome = Outcome::NotDone;
        finished.failure = task::FailureReason::None;
    } else if (report.reason == task::FailureReason::ToolFailed || report.reason == task::FailureReason::ToolTimedOut) {
        // The reason says the tools failed; their own words say how.
        finished.reason = report.detail.Text();
    }
    return finished;
}

void OutcomeBoard::OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) {
    const util::MutexLock lock(mutex_);
    // A failed image counts its full size as well, since Expect put that size into workTotal.
    finish(*image, FinishedOf(*image, report, stopping_), image->OriginalSize);
}

void OutcomeBoard::Expect(const task::ImageList& images) {
    // Whether each was compressed, read before the started set: an image
    // this run compressed was noted as started before it became compressed,
    // so one that is compressed and not noted was compressed by an earlier run.
    std::vector<bool> compressed;
    compressed.reserve(images.size());
    for (const auto& image : images) compressed.push_back(image->IsCompressed());
    const util::MutexLock lock(mutex_);
    images_ = images;
    expected_ = true;
    look_.total = static_cast<int>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const task::TaskImage& image = *images[i];
        // With images of 300 and 700 bytes, the first recalled, done is 1 of 2 while workTotal is
        // 700. In a restore nothing is recalled.
        const bool recalled = mode_ == Mode::Compress && compressed[i] && !started_.contains(image.ID);
        if (!recalled) {
            look_.workTotal += image.OriginalSize;
            continue;
        }
        finish(image,
               Finished{image.Path, Outcome::AlreadyCompressed, image.OriginalSize, image.CompressedSize.load(), {}},
               0);
    }
}

void OutcomeBoard::Restored(const task::TaskImage& image, Finished finished) {
    const util::MutexLock lock(mutex_);
    finish(image, std::move(finished), image.OriginalSize);
}

void OutcomeBoard::NoteStopping() {
    const util::MutexLock lock(mutex_);
    // Ends noted earlier keep their outcome, so this must be set before the tools are stopped.
    stopping_ = true;
}

void OutcomeBoard::finish(const task::TaskImage& image, Finished finished, std::int64_t work) {
    if (!finished_.insert(image.ID).second) return;
    ++look_.done;
    if (finished.outcome == Outcome::NotDone) ++look_.notDone;
    look_.workDone += work;
    fresh_.push_back(std::move(finished));
}

std::vector<Finished> OutcomeBoard::TakeFinished() {
    const util::MutexLock lock(mutex_);
    return std::exchange(fresh_, {});
}

RunLook OutcomeBoard::Look() const {
    const util::MutexLock lock(mutex_);
    return look_;
}

bool OutcomeBoard::AllDone() const {
    const util::MutexLock lock(mutex_);
    // Before Expect both counts can be 0, which would read as done; expected_ prevents that. An
    // empty list is done at once.
    return expected_ && look_.done >= look_.total;
}

std::vector<Finished> OutcomeBoard::TakeUnfinished() {
    const util::MutexLock lock(mutex_);
    for (const auto& image : images_) {
        // Images that have ended are skipped by finish; the rest add no work done.
        finish(*image, Finished{image->Path, Outcome::NotDone, image->OriginalSize, image->OriginalSize, {}}, 0);
    }
    return std::exchange(fresh_, {});
}

}  // namespace cli
