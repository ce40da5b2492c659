#pragma once
// What "velk watch" shows while it runs: a line per image as its compression
// ends (the words of "velk compress"), a line per folder when it starts to be
// watched, becomes unavailable or comes back. The hooks come on the engine's
// and the watcher's threads and only queue the lines; a thread of its own
// writes them, so that a reader that lags never holds up a compression.
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/task/task_manager.hpp"
#include "app/util/thread_annotations.hpp"
#include "app/watch/folder_watcher.hpp"

namespace cli {

// "/a/Shots: unavailable: no such file or directory\n" for an entry that
// became unavailable, "/a/Shots: watching again\n" for one that came back
// (from unavailable to watching or scanning); empty when neither.
std::string WatchChangeLine(const watch::WatchEntry& before, const watch::WatchEntry& now);
// "/a/Shots: watching\n", or "/a/Shots/2024: watching, under /a/Shots\n"
// when a watched folder already held it.
std::string WatchedLine(const std::string& path, const watch::WatchAnswer& answer);

class WatchReport final : public task::CompressionListener, public watch::WatchListener {
public:
    // fd: borrowed, open for the report's life. Starts the writing thread.
    explicit WatchReport(int fd);
    // Stop, if it has not been called.
    ~WatchReport();
    WatchReport(const WatchReport&) = delete;
    WatchReport& operator=(const WatchReport&) = delete;

    void OnCompressStart(const std::shared_ptr<task::TaskImage>& /*image*/) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) override
        VELK_EXCLUDES(mutex_);
    void OnWatchesChanged(const std::vector<watch::WatchEntry>& watches) override VELK_EXCLUDES(mutex_);

    // The folders asked for, as the watcher answered them.
    void Watched(const std::vector<std::string>& paths, const std::vector<watch::WatchAnswer>& answers)
        VELK_EXCLUDES(mutex_);
    // From now on a failure is the stop's doing: the image is not done.
    void NoteStopping() VELK_EXCLUDES(mutex_);
    // Writes what is queued, then ends the thread.
    void Stop() VELK_EXCLUDES(mutex_);

private:
    void queue(const std::string& text) VELK_EXCLUDES(mutex_);
    void writeLoop() VELK_EXCLUDES(mutex_);

    const int fd_;
    util::Mutex mutex_;
    std::condition_variable wake_;
    std::string queued_ VELK_GUARDED_BY(mutex_);
    bool stopping_ VELK_GUARDED_BY(mutex_) = false;
    bool ending_ VELK_GUARDED_BY(mutex_) = false;
    // Each watched folder as the last change told it, by path.
    std::map<std::string, watch::WatchEntry> entries_ VELK_GUARDED_BY(mutex_);
    std::thread writer_;
};

}  // namespace cli
