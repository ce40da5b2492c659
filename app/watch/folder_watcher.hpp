#pragma once
// Keeps watched folders compressed: every PNG or JPEG that is written and
// closed, or moved, into a watched folder (or any folder under it, made
// later or not) is taken once its size and modification time have stood
// still for the settle time: included when it is new to the registry,
// compressed again when its owner changed it since; velk's own replacements
// and restores are recognised and left alone. Missed events (a start, an
// overflow of the kernel's queue) cost one walk of the folder, compared
// with what the registry knows. One thread of its own sleeps in poll until
// the kernel, a settle time or a call wakes it: nothing runs while nothing
// changes, except a walk every minute of the folders the kernel's watch
// limit left unwatched. Its lock guards the watched folders' list and
// states only; it is never held while the manager's is taken.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/task/cache.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/error.hpp"
#include "app/watch/watch_book.hpp"

namespace watch {

enum class WatchState { Watching, Scanning, Unavailable };
// "watching", "scanning", "unavailable".
std::string_view StateName(WatchState state);

// One watched folder as the list tells it.
struct WatchEntry {
    std::string path;
    WatchState state = WatchState::Scanning;
    std::size_t images = 0;         // registered images under the folder
    std::int64_t sinceSeconds = 0;  // when it was first watched (Unix time)
    std::string reason;             // why unavailable, or what the watch limit left out; empty when none
};

struct WatcherOptions {
    // How long a file's size and modification time must stay the same
    // before it is taken.
    std::chrono::milliseconds settle{2000};
    // How often the folders the kernel's watch limit left out are walked.
    std::chrono::milliseconds unwatchedWalk{60000};
    // Tests: at most this many folders are watched, as if the kernel's
    // limit were reached there (0: only the kernel's limit).
    std::size_t watchLimit = 0;
};

// What the watcher tells, on its own thread, besides what the manager's
// listener hears: the list of watched folders changed (a state, a count).
class WatchListener {
public:
    virtual void OnWatchesChanged(const std::vector<WatchEntry>& /*watches*/) {}
    // Images the watcher took: included new, or queued again once changed.
    virtual void OnTaken(const task::ImageList& /*images*/) {}

protected:
    ~WatchListener() = default;
};

// How a folder asked to be watched was answered.
struct WatchAnswer {
    util::Error refusal;    // none when watched (or already, under a watched folder)
    std::string coveredBy;  // the watched folder that holds it, when it was already
};

class FolderWatcher {
public:
    // The manager, the cache and the book outlive the watcher; book: none,
    // the folders are watched for this run only (the command).
    FolderWatcher(task::TaskManager& manager, const task::Cache& cache, WatchBook* book, WatchListener& listener,
                  WatcherOptions options = {});
    // Stop, if it has not been called.
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Starts the thread, and watching again the folders the book keeps: each
    // is walked there, scanning until the walk is done. An error when the
    // kernel gives no inotify descriptor.
    [[nodiscard]] util::Error Start();
    // Checks every path first (a folder, not the cache folder nor inside
    // it): one refused refuses them all, nothing watched. Then each is
    // watched before it is walked, so that nothing that arrives meanwhile is
    // missed, and the images under them are included as Include does, on
    // the caller's thread (progress: as Include's). Returns the answers in
    // order, and the images the walk added.
    struct Watched {
        std::vector<WatchAnswer> answers;
        task::ImageList added;
        std::vector<util::WalkProblem> problems;
        bool refused = false;  // one path was refused: nothing was done
    };
    Watched Watch(const std::vector<std::string>& paths, const task::IncludeProgress& progress = {});
    // The folders stop being watched; their images stay in the registry.
    // Paths that are not watched are passed over.
    void Unwatch(const std::vector<std::string>& paths);
    // In path order.
    std::vector<WatchEntry> Watches() const;
    // Wakes the thread and waits for it to end. Nothing is taken after it returns.
    void Stop();

    // Tests: as if the kernel's queue had overflowed (one walk of every
    // watched folder follows).
    void SimulateOverflow();
    // Tests: how many walks of a watched folder (at the start, after an
    // overflow, of a folder that appeared) have ended so far.
    std::uint64_t Walks() const;
    // Tests: nothing is left to do: no event unread, no file settling, no
    // walk owed, and the thread asleep until the kernel or a call wakes it.
    // What happened before the call and did not change the registry by then
    // never will.
    bool Quiet() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace watch
