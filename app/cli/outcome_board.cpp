#include "app/cli/outcome_board.hpp"

#include <utility>

namespace cli {

task::TaskManager::Compressor TellingReasons(task::TaskManager::Compressor compressor, OutcomeBoard& board) {
    return [compressor = std::move(compressor), &board](task::TaskImage& image) {
        task::CompressResult outcome = compressor(image);
        if (!outcome) board.NoteReason(image.ID, outcome.Failure().error.Text());
        if (outcome && *outcome == task::CompressOutcome::AlreadyCompressed) board.NoteAlreadyCompressed(image.ID);
        return outcome;
    };
}

void OutcomeBoard::OnCompressStart(const std::shared_ptr<task::TaskImage>& image) {
    const std::scoped_lock lock(mutex_);
    started_.insert(image->ID);
}

void OutcomeBoard::OnCompressSuccess(const std::shared_ptr<task::TaskImage>& image) {
    const std::scoped_lock lock(mutex_);
    const bool found = foundCompressed_.erase(image->ID) > 0;
    finish(*image,
           Finished{image->Path, found ? Outcome::AlreadyCompressed : Outcome::Compressed, image->OriginalSize,
                    image->CompressedSize.load(), {}},
           image->OriginalSize);
}

void OutcomeBoard::NoteAlreadyCompressed(const std::string& id) {
    const std::scoped_lock lock(mutex_);
    foundCompressed_.insert(id);
}

void OutcomeBoard::OnCompressFailed(const std::shared_ptr<task::TaskImage>& image, const util::Error&,
                                    task::FailureReason reason) {
    const std::scoped_lock lock(mutex_);
    Finished finished{image->Path, Outcome::Failed, image->OriginalSize, image->OriginalSize, {}};
    finished.failure = reason;
    std::string said;
    if (const auto noted = reasons_.find(image->ID); noted != reasons_.end()) {
        said = std::move(noted->second);
        reasons_.erase(noted);
    }
    if (reason == task::FailureReason::NotSmaller) {
        finished.outcome = Outcome::NotSmaller;
        finished.failure = task::FailureReason::None;
    } else if (stopping_) {
        finished.outcome = Outcome::NotDone;
        finished.failure = task::FailureReason::None;
    } else if (reason == task::FailureReason::ToolFailed || reason == task::FailureReason::ToolTimedOut) {
        // The reason says the tools failed; their own words say how.
        finished.reason = std::move(said);
    }
    finish(*image, std::move(finished), image->OriginalSize);
}

void OutcomeBoard::NoteReason(const std::string& id, std::string reason) {
    const std::scoped_lock lock(mutex_);
    reasons_[id] = std::move(reason);
}

void OutcomeBoard::Expect(const task::ImageList& images) {
    // Whether each was compressed, read before the started set: an image
    // this run compressed was noted as started before it became compressed,
    // so one that is compressed and not noted was compressed by an earlier run.
    std::vector<bool> compressed;
    compressed.reserve(images.size());
    for (const auto& image : images) compressed.push_back(image->IsCompressed());
    const std::scoped_lock lock(mutex_);
    images_ = images;
    expected_ = true;
    look_.total = static_cast<int>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const task::TaskImage& image = *images[i];
        const bool recalled = mode_ == Mode::Compress && compressed[i] && !started_.contains(image.ID);
        if (!recalled) {
            look_.workTotal += image.OriginalSize;
            continue;
        }
        finish(image, Finished{image.Path, Outcome::AlreadyCompressed, image.OriginalSize, image.CompressedSize.load(), {}},
               0);
    }
}

void OutcomeBoard::Restored(const task::TaskImage& image, Finished finished) {
    const std::scoped_lock lock(mutex_);
    finish(image, std::move(finished), image.OriginalSize);
}

void OutcomeBoard::NoteStopping() {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
}

void OutcomeBoard::finish(const task::TaskImage& image, Finished finished, std::int64_t work) {
    if (!finished_.insert(image.ID).second) return;
    ++look_.done;
    look_.workDone += work;
    fresh_.push_back(std::move(finished));
}

std::vector<Finished> OutcomeBoard::TakeFinished() {
    const std::scoped_lock lock(mutex_);
    return std::exchange(fresh_, {});
}

RunLook OutcomeBoard::Look() const {
    const std::scoped_lock lock(mutex_);
    return look_;
}

bool OutcomeBoard::AllDone() const {
    const std::scoped_lock lock(mutex_);
    return expected_ && look_.done >= look_.total;
}

std::vector<Finished> OutcomeBoard::TakeUnfinished() {
    const std::scoped_lock lock(mutex_);
    for (const auto& image : images_) {
        finish(*image, Finished{image->Path, Outcome::NotDone, image->OriginalSize, image->OriginalSize, {}}, 0);
    }
    return std::exchange(fresh_, {});
}

}  // namespace cli
