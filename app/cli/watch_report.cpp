/*
 * Turns compression and folder events into lines of text and passes them to one writing thread
 * through a single string. The callbacks append their text to queued_ under mutex_ and wake
 * writeLoop, which takes the whole string and writes it with the lock released. The same mutex
 * guards the two end flags and the last known folder entries, against which each new list is
 * compared. Stop comes last, since text queued after the writer has ended is not written.
 */
#include "app/cli/watch_report.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/cli/outcome_board.hpp"
#include "app/cli/report_text.hpp"
#include "app/util/failure.hpp"
#include "app/util/fd.hpp"
#include "app/util/text.hpp"

namespace cli {

std::string WatchChangeLine(const watch::WatchEntry& before, const watch::WatchEntry& now) {
    const bool wasAway = before.state == watch::WatchState::Unavailable;
    const bool isAway = now.state == watch::WatchState::Unavailable;
    const std::string path = util::EscapeControls(now.path);
    if (isAway && !wasAway) {
        if (now.reason.empty()) return fmt::format("{}: unavailable\n", path);
        return fmt::format("{}: unavailable: {}\n", path, util::EscapeControls(now.reason));
    }
    if (wasAway && !isAway) return fmt::format("{}: watching again\n", path);
    // Also reached when the folder stays unavailable, so a new reason for the same absence gives
    // no line.
    return {};
}

std::string WatchedLine(const std::string& path, const watch::WatchAnswer& answer) {
    if (answer.coveredBy.empty() || answer.coveredBy == path) {
        return fmt::format("{}: watching\n", util::EscapeControls(path));
    }
    return fmt::format("{}: watching, under {}\n", util::EscapeControls(path), util::EscapeControls(answer.coveredBy));
}

// writer_ is the last member declared, so the mutex, the queue and the flags exist before the
// thread first reads them.
WatchReport::WatchReport(int fd) : fd_(fd), writer_([this] { util::RunOrDie([this] { writeLoop(); }); }) {}

WatchReport::~WatchReport() { Stop(); }

void WatchReport::OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) {
    bool stopping = false;
    {
        // The flag is copied in a scope of its own because queue takes mutex_ again.
        const util::MutexLock lock(mutex_);
        stopping = stopping_;
    }
    queue(ImageLine(FinishedOf(*image, report, stopping)));
}

void WatchReport::OnWatchesChanged(const std::vector<watch::WatchEntry>& watches) {
    std::string lines;
    const util::MutexLock lock(mutex_);
    std::map<std::string, watch::WatchEntry> now;
    for (const watch::WatchEntry& entry : watches) {
        // A folder first seen unavailable (watched while away) says so too.
        const auto before = entries_.find(entry.path);
        watch::WatchEntry unseen;
        unseen.path = entry.path;
        lines += WatchChangeLine(before != entries_.end() ? before->second : unseen, entry);
        now.emplace(entry.path, entry);
    }
    // Replacing the whole map forgets folders that left the list; one that returns later is
    // compared as unseen.
    entries_ = std::move(now);
    if (lines.empty()) return;
    queued_ += lines;
    wake_.notify_one();
}

void WatchReport::Watched(const std::vector<std::string>& paths, const std::vector<watch::WatchAnswer>& answers) {
    std::string lines;
    for (std::size_t i = 0; i < paths.size() && i < answers.size(); ++i) {
        if (!answers[i].refusal) lines += WatchedLine(paths[i], answers[i]);
    }
    queue(lines);
}

void WatchReport::NoteStopping() {
    const util::MutexLock lock(mutex_);
    stopping_ = true;
}

void WatchReport::queue(const std::string& text) {
    if (text.empty()) return;
    const util::MutexLock lock(mutex_);
    queued_ += text;
    wake_.notify_one();
}

void WatchReport::writeLoop() {
    for (;;) {
        std::string text;
        {
            util::UniqueLock lock(mutex_);
            lock.Wait(wake_, [this]() VELK_REQUIRES(mutex_) { return ending_ || !queued_.empty(); });
            // Waking to an empty queue means ending_ is set. Text still queued at Stop is written
            // first, and the next pass returns here.
            if (queued_.empty()) return;
            text = std::exchange(queued_, {});
        }
        // A reader that went away costs it the report, not the watching.
        (void)util::WriteAll(fd_, text);
    }
}

void WatchReport::Stop() {
    {
        const util::MutexLock lock(mutex_);
        ending_ = true;
        wake_.notify_one();
    }
    // After the first join the thread is no longer joinable, so the destructor may follow an
    // explicit Stop.
    if (writer_.joinable()) writer_.join();
}

}  // namespace cli
