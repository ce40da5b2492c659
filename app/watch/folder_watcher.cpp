/*
 * Keeps the images under a set of folders in step with the task registry, on one thread fed by
 * inotify. State holds the watched roots and the inotify tree behind one mutex. Run turns file
 * events into entries in settling, and a file that has stood still goes to Take, which includes a
 * new image or has a changed one compressed again. Walks reach Take too, for files no event told
 * of. Start has to succeed before Watch accepts folders, and Watch and Stop wake the thread
 * through an eventfd. The listener is called with the mutex free.
 */
#include "app/watch/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/task/file_follow.hpp"
#include "app/util/fd.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/log.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/thread_annotations.hpp"
#include "app/watch/arrival.hpp"
#include "app/watch/inotify_tree.hpp"
#include "app/watch/settling.hpp"

namespace watch {
namespace {

using Clock = Settling::Clock;

const util::Logger& WatchLog() {
    static const util::Logger logger("watch");
    return logger;
}

// Inside folder, or folder itself, by the paths' bytes.
bool Within(std::string_view path, std::string_view folder) {
    // The byte after the folder's name must be a slash, so /pics2/a is not inside /pics. The root
    // folder already ends in its slash, hence its own case. Equal paths are settled first, which
    // keeps the index inside the path.
    return path == folder || (path.starts_with(folder) && (folder == "/" || path[folder.size()] == '/'));
}

// A folder under root that a walk of root would enter: no hidden folder on
// the way down.
bool ReachedFrom(std::string_view path, std::string_view root) {
    if (!Within(path, root)) return false;
    // The added slash is for the root folder: for / and /.x the rest is .x, which has no slash of
    // its own to match. For /a and /a/.b the result is //.b, which matches as well. A root that is
    // itself hidden passes, since its own name is cut off before the search.
    const std::string below = "/" + std::string(path.substr(root.size()));
    return below.find("/.") == std::string::npos;
}

// Without a slash, npos + 1 wraps to 0 and the whole path is the name.
std::string_view NameOf(std::string_view path) { return path.substr(path.find_last_of('/') + 1); }

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// How many folders a walk would watch under these (hidden folders and links
// left out, as the watches leave them), for the watch limit's message.
std::size_t CountFolders(const std::vector<std::string>& tops) {
    std::size_t count = 0;
    std::vector<std::string> pending = tops;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // Counted before it is opened, so a folder that cannot be listed still counts as one.
        ++count;
        const util::Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        std::vector<util::FolderEntry> entries;
        if (!opened.Valid() || !util::ListFolder(opened.Get(), entries)) continue;
        for (const auto& entry : entries) {
            if (entry.name.starts_with('.')) continue;
            struct stat status {};
            // Some file systems give no entry type; the status call then decides. Links are not
            // followed, so a link to a folder above cannot send the count in circles.
            const bool isFolder = entry.type == DT_DIR ||
                                  (entry.type == DT_UNKNOWN &&
                                   ::fstatat(opened.Get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISDIR(status.st_mode));
            if (isFolder) pending.push_back(folder + "/" + entry.name);
        }
    }
    return count;
}

}  // namespace

// A value outside the enum is told as unavailable.
std::string_view StateName(WatchState state) {
    switch (state) {
        case WatchState::Watching: return "watching";
        case WatchState::Scanning: return "scanning";
        case WatchState::Unavailable: return "unavailable";
    }
    return "unavailable";
}

// What the calls and the watch thread share. Both change the fields behind the mutex; settling is
// touched by the thread alone and needs no lock. The manager, the cache, the book and the listener
// are not owned and have to outlive the watcher, whose thread uses them until it is joined.
struct FolderWatcher::State {
    // One watched folder, as the lock guards it.
    struct Root {
        // Seconds since the epoch: from the book for a saved folder, from the time of the call for
        // a new one.
        std::int64_t since = 0;
        WatchState state = WatchState::Scanning;
        std::string reason;                  // why unavailable
        std::size_t watched = 0;             // folders watched in its tree
        std::vector<std::string> unwatched;  // left out by the watch limit
        std::size_t folders = 0;             // in its tree, counted when the limit was met
    };

    State(task::TaskManager& manager_, const task::Cache& cache_, WatchBook* book_, WatchListener& listener_,
          WatcherOptions options_)
        : manager(manager_),
          cache(cache_),
          book(book_),
          listener(listener_),
          options(options_),
          settling(options_.settle) {}

    task::TaskManager& manager;
    const task::Cache& cache;
    // May be null: Start then loads no folders, and Watch and Unwatch save none.
    WatchBook* const book;
    WatchListener& listener;
    const WatcherOptions options;

    mutable util::Mutex mutex;
    std::optional<InotifyTree> tree VELK_GUARDED_BY(mutex);
    std::map<std::string, Root, std::less<>> roots VELK_GUARDED_BY(mutex);
    bool limitTold VELK_GUARDED_BY(mutex) = false;

    util::Fd wake;  // an eventfd: a call has something for the thread
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    // Asks the thread for the same rewalk that lost events bring; Run clears it as it takes it.
    std::atomic<bool> overflow{false};
    std::atomic<std::uint64_t> walks{0};
    std::atomic<bool> asleep{false};  // in poll with nothing settling
    std::thread thread;

    // When the folders the watch limit left out are walked next; none while there are none.
    Clock::time_point nextUnwatchedWalk VELK_GUARDED_BY(mutex){};
    // The thread's own.
    Settling settling;

    // Adds one to the eventfd's count, which keeps it readable until the thread reads it, so
    // several wakes before that read merge into one. A write that fails because the count is full
    // loses nothing: the descriptor is readable by then.
    void Wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake.Get(), &one, sizeof one);
    }

    // The cache folder, which a walk must not enter, or the backups in it would be taken for new
    // images. Without a key nothing is left out.
    std::vector<util::FolderKey> Skip() const {
        std::vector<util::FolderKey> skip;
        if (const auto key = cache.RootKey()) skip.push_back(*key);
        return skip;
    }

    // The entries as the list tells them; the counts from the registry.
    std::vector<WatchEntry> Entries() const VELK_EXCLUDES(mutex) {
        std::vector<WatchEntry> entries;
        {
            // The roots are copied under the mutex, and the images are counted after it is
            // released, so a long image list does not hold up the watch thread.
            const util::MutexLock lock(mutex);
            for (const auto& [path, root] : roots) {
                WatchEntry entry{path, root.state, 0, root.since, root.reason};
                // The reason of an unavailable folder has precedence; the limit's message only
                // fills an empty one.
                if (entry.reason.empty() && !root.unwatched.empty()) {
                    entry.reason = fmt::format("watching {} of {} folders; raise fs.inotify.max_user_watches",
                                               root.watched, root.folders);
                }
                entries.push_back(std::move(entry));
            }
        }
        const std::shared_ptr<const task::ImageList> images = manager.ImagesSnapshot();
        const auto byPath = [](const std::shared_ptr<task::TaskImage>& image, const std::string& path) {
            return image->Path < path;
        };
        for (auto& entry : entries) {
            // Paths under the folder sort between "folder/" and "folder0" ('0' follows '/').
            const std::string from = entry.path == "/" ? "/" : entry.path + "/";
            const std::string to = entry.path == "/" ? "0" : entry.path + "0";
            // Both searches rely on the snapshot being sorted by Path. For /pics the range is
            // /pics/ to /pics0: /pics/a.png falls in it, while /pics-old/a.png sorts before it.
            // For / the range is / to 0, since a doubled slash would match no ordinary path.
            const auto begin = std::lower_bound(images->begin(), images->end(), from, byPath);
            const auto end = std::lower_bound(begin, images->end(), to, byPath);
            entry.images = static_cast<std::size_t>(end - begin);
        }
        return entries;
    }

    // Must be called with the mutex free, because Entries takes it.
    void TellChanged() VELK_EXCLUDES(mutex) { listener.OnWatchesChanged(Entries()); }

    // What the watches of a tree came to, kept with its folder.
    void Note(Root& root, const TreeWatch& watched, bool whole) VELK_REQUIRES(mutex) {
        // A whole tree replaces the figures, a part adds to them. With 8 folders watched, a part
        // that brings 3 more and leaves out /a/x makes 11 watched, and /a/x joins the list.
        if (whole) {
            root.watched = watched.watched;
            root.unwatched = watched.unwatched;
        } else {
            root.watched += watched.watched;
            root.unwatched.insert(root.unwatched.end(), watched.unwatched.begin(), watched.unwatched.end());
        }
        if (root.unwatched.empty()) return;
        // The list names the tops of the parts left out, so the folders below them are counted
        // here. With 11 watched and one top that holds 3 folders, the tree has 11 + 4 = 15.
        root.folders = root.watched + CountFolders(root.unwatched);
        // Logged once in the watcher's life; after that the limit shows in the reason of the
        // entries.
        if (!limitTold) {
            limitTold = true;
            WatchLog().Warning("watching {} of {} folders; raise fs.inotify.max_user_watches", root.watched,
                               root.folders);
        }
        // A walk already due keeps its time. Otherwise a steady run of new folders would put it
        // off again and again.
        if (nextUnwatchedWalk == Clock::time_point{}) nextUnwatchedWalk = Clock::now() + options.unwatchedWalk;
    }

    // The folder is gone: it waits where it would come back.
    void GoUnavailable(const std::string& path, Root& root, std::string why) VELK_REQUIRES(mutex) {
        tree->DropTree(path);
        // Read before the state is overwritten: each failed try to come back ends here again, and
        // the log should tell of the loss once.
        const bool was = root.state == WatchState::Unavailable;
        root.state = WatchState::Unavailable;
        root.reason = std::move(why);
        // The figures belong to watches that were just dropped. Emptying the list also takes this
        // folder out of WalkUnwatched until Activate has counted the tree anew.
        root.watched = 0;
        root.unwatched.clear();
        if (!tree->WaitFor(path)) root.reason += "; its return cannot be watched for";
        if (!was) WatchLog().Warning("{}: unavailable ({})", path, root.reason);
    }

    bool Watched(const std::string& path) const VELK_EXCLUDES(mutex) {
        const util::MutexLock lock(mutex);
        const auto after = roots.upper_bound(path);
        if (after == roots.begin()) return false;
        const auto& [root, state] = *std::prev(after);
        return state.state != WatchState::Unavailable && ReachedFrom(path, root);
    }

    // Watches the tree of a watched folder anew (start, overflow, return)
    // and walks it; false when it is not there.
    bool Activate(const std::string& path) VELK_EXCLUDES(mutex) {
        bool there = false;
        {
            const util::MutexLock lock(mutex);
            const auto found = roots.find(path);
            if (found == roots.end()) return false;
            Root& root = found->second;
            // The old wait is given up first. If the folder still is not there, GoUnavailable sets
            // up a new one.
            tree->StopWaiting(path);
            struct stat status {};
            const bool exists = ::stat(path.c_str(), &status) == 0;
            TreeWatch watched;
            if (!exists || !S_ISDIR(status.st_mode)) {
                GoUnavailable(path, root, exists ? "not a folder" : "the folder is missing");
            } else if (watched = tree->AddTree(path, path); watched.failure) {
                GoUnavailable(path, root, watched.failure.Text());
            } else {
                if (root.state == WatchState::Unavailable) WatchLog().Notice("{}: watched again", path);
                root.state = WatchState::Scanning;
                root.reason.clear();
                Note(root, watched, true);
                there = true;
            }
        }
        // Told after the mutex is released, and before the walk, so the listener sees the folder
        // as scanning while a long walk runs.
        TellChanged();
        if (!there) return false;
        Walk({path});
        {
            const util::MutexLock lock(mutex);
            // Looked up again because the mutex was free during the walk: Unwatch may have removed
            // the folder, which must not be brought back here.
            const auto found = roots.find(path);
            if (found != roots.end() && found->second.state == WatchState::Scanning) {
                found->second.state = WatchState::Watching;
            }
        }
        TellChanged();
        return true;
    }

    // Compares what the folders hold with the registry: an image it does not
    // know is taken (at once when it has stood still for the settle time,
    // else once it has); one it knows only when its file changed.
    void Walk(const std::vector<std::string>& folders) {
        const std::vector<util::FolderKey> skip = Skip();
        const util::ImageSearch search = util::SearchImages(folders, {}, {}, {}, skip);
        std::vector<std::string> ready;
        const auto now = Clock::now();
        // File times are wall clock times, so they are compared with the system clock, while
        // settling runs on Clock. With a settle time of 2 s, a file changed 3 s ago is ready now
        // and one changed 1 s ago goes to settling, as does one dated in the future.
        const auto settledBefore = std::chrono::system_clock::now() - options.settle;
        for (const auto& [path, info] : search.images) {
            if (info.isSymlink || !IsArrivalName(NameOf(path))) continue;
            const std::optional<FileStamp> stamp = StampOf(path);
            // Gone since the search, or no longer a regular file.
            if (!stamp) continue;
            const auto modified =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp->modifiedSeconds) +
                    std::chrono::nanoseconds(stamp->modifiedNanoseconds)));
            if (modified > settledBefore) {
                settling.Seen(path, *stamp, now);
            } else {
                ready.push_back(path);
            }
        }
        // Taken before the count goes up, so whoever sees the new count knows this walk's ready
        // images were handed on.
        Take(ready);
        walks.fetch_add(1);
    }

    // The images at these paths, each settled: new ones are included, known
    // ones whose file changed since are compressed again.
    void Take(const std::vector<std::string>& paths) {
        std::vector<std::string> fresh;
        task::ImageList changed;
        task::ImageList renewed;
        const auto now = Clock::now();
        for (const auto& path : paths) {
            // Its folder may have been unwatched or lost while the file was settling.
            if (!Watched(path)) continue;
            const std::shared_ptr<task::TaskImage> image = manager.GetImage(path);
            if (!image) {
                fresh.push_back(path);
                continue;
            }
            const task::ImageState state = image->State();
            if (state == task::ImageState::Waiting || state == task::ImageState::Compressing) {
                // Its compression's own replacement, or a change it will
                // refuse to overwrite: looked at again once it is over.
                if (const auto stamp = StampOf(path)) settling.Seen(path, *stamp, now);
                continue;
            }
            task::FileLook look;
            {
                // The image's own lock covers the look alone and is released before the manager is
                // called.
                const util::MutexLock lock(image->Lock());
                look = task::Examine(*image, cache);
            }
            // A new original goes into renewed even when the list changed as well, so an image is
            // in one of the two lists at most. With neither, nothing is done, which makes walking
            // the same files again harmless.
            if (look.kind == task::FileLook::Kind::NewOriginal) {
                renewed.push_back(image);
            } else if (look.listChanged) {
                changed.push_back(image);
            }
        }
        if (!changed.empty()) manager.ChangedElsewhere(changed);
        if (!renewed.empty()) {
            // The manager is told of the changed files before it is asked to compress them, and
            // the listener hears of them last.
            manager.ChangedElsewhere(renewed);
            std::vector<std::string> ids;
            for (const auto& image : renewed) {
                WatchLog().Info("{}: changed, compressed again", image->Path);
                ids.push_back(image->ID);
            }
            manager.Compress(ids);
            listener.OnTaken(renewed);
        }
        if (!fresh.empty()) {
            task::ImageList added = manager.Include(fresh);
            if (!added.empty()) listener.OnTaken(added);
        }
    }

    void RewalkAll() VELK_EXCLUDES(mutex) {
        // Copied, because Activate takes the mutex itself. A folder unwatched before its turn is
        // no longer found there and is passed over.
        std::vector<std::string> paths;
        {
            const util::MutexLock lock(mutex);
            for (const auto& [path, root] : roots) paths.push_back(path);
        }
        WatchLog().Info("events were lost: the watched folders are walked again");
        for (const auto& path : paths) (void)Activate(path);
    }

    // The parts of the trees the watch limit left out: watched when the
    // limit allows it now, and walked.
    void WalkUnwatched() VELK_EXCLUDES(mutex) {
        std::vector<std::string> folders;
        {
            const util::MutexLock lock(mutex);
            for (auto& [path, root] : roots) {
                if (root.unwatched.empty()) continue;
                // Moved out first: Note appends to root.unwatched what still cannot be watched,
                // and appending to the list being looped over would break the loop.
                std::vector<std::string> left = std::move(root.unwatched);
                root.unwatched.clear();
                for (const auto& folder : left) {
                    Note(root, tree->AddTree(path, folder), false);
                    folders.push_back(folder);
                }
            }
            // Every list was just tried, so the old time is spent. It is set again if some folder
            // is still left out; without the reset Run would find the walk due on every turn and
            // never sleep.
            nextUnwatchedWalk = Clock::time_point{};
            for (const auto& [path, root] : roots) {
                if (!root.unwatched.empty()) nextUnwatchedWalk = Clock::now() + options.unwatchedWalk;
            }
        }
        // Walked whether or not a watch could be made this time. For a folder still without one,
        // this repeated walk is how its new images are found.
        if (!folders.empty()) Walk(folders);
    }

    // Runs on the watch thread with the mutex free, on events Run has already copied out. A root
    // may have been unwatched between the reading and the handling, so the cases that change one
    // look it up again.
    void Handle(const TreeEvent& event) VELK_EXCLUDES(mutex) {
        using Kind = TreeEvent::Kind;
        switch (event.kind) {
            case Kind::FileArrived:
                if (!IsArrivalName(NameOf(event.path))) return;
                // Without a stamp the file is gone again or is not a regular one, and there is
                // nothing to wait for. A later event for the same path gives settling the newer
                // stamp.
                if (const auto stamp = StampOf(event.path)) settling.Seen(event.path, *stamp, Clock::now());
                return;
            case Kind::FileLeft: settling.Forget(event.path); return;
            case Kind::FolderArrived: {
                {
                    const util::MutexLock lock(mutex);
                    const auto found = roots.find(event.root);
                    if (found == roots.end()) return;
                    Note(found->second, tree->AddTree(event.root, event.path), false);
                }
                // What was put in it before its watch began is found by a walk.
                Walk({event.path});
                return;
            }
            case Kind::RootGone: {
                {
                    const util::MutexLock lock(mutex);
                    const auto found = roots.find(event.root);
                    if (found == roots.end()) return;
                    GoUnavailable(event.root, found->second, event.why);
                }
                // The loss is told even if the folder is back at once; Activate then tells of the
                // return.
                TellChanged();
                // Back already (a folder replaced by another of its name)?
                struct stat status {};
                if (::stat(event.root.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) (void)Activate(event.root);
                return;
            }
            // The change may not have brought the folder back. Activate finds that out, and
            // GoUnavailable then sets up the next wait.
            case Kind::AncestorChanged: (void)Activate(event.root); return;
            case Kind::Overflow: RewalkAll(); return;
        }
    }

    void Run() {
        // The saved folders are activated on this thread, so Start returns without waiting for
        // their walks.
        std::vector<std::string> saved;
        {
            const util::MutexLock lock(mutex);
            for (const auto& [path, root] : roots) saved.push_back(path);
        }
        for (const auto& path : saved) {
            // One walk may take long, so a stop is heeded between folders.
            if (stopping.load()) return;
            (void)Activate(path);
        }
        const int inotify = [this] {
            const util::MutexLock lock(mutex);
            return tree->Descriptor();
        }();
        while (!stopping.load()) {
            if (overflow.exchange(false)) RewalkAll();
            // Done before NextDue is asked further down, because Take can put an image that is
            // being compressed back into settling, and the sleep has to end in time for it.
            const std::vector<std::string> settled = settling.Settled(Clock::now(), &StampOf);
            if (!settled.empty()) Take(settled);
            const Clock::time_point unwatchedDue = [this] {
                const util::MutexLock lock(mutex);
                return nextUnwatchedWalk;
            }();
            if (unwatchedDue != Clock::time_point{} && Clock::now() >= unwatchedDue) {
                WalkUnwatched();
                // The walk took time, so a stop, files that settled meanwhile and the new due time
                // are looked at before any sleep.
                continue;
            }

            std::optional<Clock::time_point> due = settling.NextDue();
            if (unwatchedDue != Clock::time_point{} && (!due || unwatchedDue < *due)) due = unwatchedDue;
            // Poll reads -1 as no time limit: with nothing due, only an event or a wake ends the
            // sleep.
            int timeout = -1;
            if (due) {
                // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the time
                // came. A time already past is clamped to 0, and one far off to an hour (3600000
                // ms), which fits an int; the loop then works out the rest anew.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60 * 60 * 1000));
            }
            struct pollfd fds[2] = {{inotify, POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            // True only for a sleep without a time limit. While a file settles or a walk of
            // left-out folders is due, Quiet therefore stays false.
            asleep.store(timeout < 0);
            const int woken = ::poll(fds, 2, timeout);
            asleep.store(false);
            // A signal can end the poll early. The results are not usable then, and the next turn
            // works out its timeout again.
            if (woken < 0) continue;
            if ((fds[1].revents & POLLIN) != 0) {
                // Reading sets the count back to zero; left unread, the eventfd would stay
                // readable and poll would return at once each time.
                std::uint64_t count = 0;
                (void)!::read(wake.Get(), &count, sizeof count);
            }
            if ((fds[0].revents & POLLIN) != 0) {
                std::vector<TreeEvent> events;
                {
                    // The events are copied out under the mutex and handled after it is released,
                    // because Handle and what it calls take it themselves.
                    const util::MutexLock lock(mutex);
                    tree->Read([&events](const TreeEvent& event) { events.push_back(event); });
                }
                for (const auto& event : events) Handle(event);
            }
        }
    }
};

FolderWatcher::FolderWatcher(task::TaskManager& manager, const task::Cache& cache, WatchBook* book,
                             WatchListener& listener, WatcherOptions options)
    : state_(std::make_unique<State>(manager, cache, book, listener, options)) {}

// The thread holds a reference to State, so it has to be joined before state_ is destroyed.
FolderWatcher::~FolderWatcher() { Stop(); }

util::Error FolderWatcher::Start() {
    State& state = *state_;
    util::Result<InotifyTree> tree = InotifyTree::Open(state.cache.RootKey(), state.options.watchLimit);
    if (!tree) return tree.Error();
    state.wake = util::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state.wake.Valid()) return util::Error::FromErrno("eventfd", "", errno);
    {
        // The thread does not run yet. The roots get only their start times here and stay in
        // Scanning until Run activates them.
        const util::MutexLock lock(state.mutex);
        state.tree.emplace(std::move(tree).Value());
        if (state.book != nullptr) {
            // A folder inside another (a list written by hand) is watched with it.
            for (const auto& [path, since] : state.book->Folders()) {
                const auto after = state.roots.upper_bound(path);
                if (after != state.roots.begin() && ReachedFrom(path, std::prev(after)->first)) continue;
                state.roots[path].since = since;
            }
        }
    }
    state.thread = std::thread([&state] { state.Run(); });
    ::pthread_setname_np(state.thread.native_handle(), "velk-watch");
    // Set last: Watch refuses folders until it is true, so it never meets a missing tree or
    // eventfd.
    state.started.store(true);
    return {};
}

FolderWatcher::Watched FolderWatcher::Watch(const std::vector<std::string>& paths,
                                            const task::IncludeProgress& progress) {
    State& state = *state_;
    Watched result;
    // Filled for refused paths too, so that cleaned[i] and answers[i] belong to the same given
    // path.
    std::vector<std::string> cleaned;
    for (const auto& given : paths) {
        WatchAnswer answer;
        const std::string path = util::CleanSlashPath(given);
        struct stat status {};
        if (state.stopping.load() || !state.started.load()) {
            answer.refusal = util::Error(given + ": velk is not watching folders now");
        } else if (given.find('\0') != std::string::npos || !path.starts_with('/')) {
            answer.refusal = util::Error(given + ": not a folder (give its full path)");
        } else if (::stat(path.c_str(), &status) != 0) {
            answer.refusal = util::Error::FromErrno("stat", given, errno);
        } else if (!S_ISDIR(status.st_mode)) {
            answer.refusal = util::Error(given + ": not a folder");
        } else if (state.cache.StandingOf(path) == task::Cache::Standing::Inside) {
            answer.refusal = util::Error(given + ": velk's cache folder holds its backups and is never watched");
        }
        result.refused = result.refused || static_cast<bool>(answer.refusal);
        result.answers.push_back(std::move(answer));
        cleaned.push_back(path);
    }
    // All paths are checked before the first one is watched: one refusal among them means that
    // none is, and the answers tell which was at fault.
    if (result.refused) return result;

    std::vector<std::string> fresh;
    {
        const util::MutexLock lock(state.mutex);
        const std::int64_t now = NowSeconds();
        for (std::size_t i = 0; i < cleaned.size(); ++i) {
            const std::string& path = cleaned[i];
            const auto after = state.roots.upper_bound(path);
            if (after != state.roots.begin() && ReachedFrom(path, std::prev(after)->first)) {
                if (std::prev(after)->first != path) result.answers[i].coveredBy = std::prev(after)->first;
                continue;
            }
            // The folders it holds are watched with it from now on.
            std::int64_t since = now;
            for (auto inside = state.roots.lower_bound(path);
                 inside != state.roots.end() && Within(inside->first, path);) {
                if (!ReachedFrom(inside->first, path)) {
                    ++inside;
                    continue;
                }
                since = std::min(since, inside->second.since);
                state.tree->DropTree(inside->first);
                state.tree->StopWaiting(inside->first);
                inside = state.roots.erase(inside);
            }
            State::Root& root = state.roots[path];
            root.since = since;
            root.state = WatchState::Scanning;
            // The watches go in before Include reads the folders below, so a file that lands in
            // between is seen by one or the other.
            const TreeWatch watched = state.tree->AddTree(path, path);
            if (watched.failure) {
                state.GoUnavailable(path, root, watched.failure.Text());
            } else {
                state.Note(root, watched, true);
            }
            fresh.push_back(path);
        }
        if (state.book != nullptr && !fresh.empty()) {
            // The book is handed the full list, not the change. This is done under the mutex, so
            // that two calls at once save their lists in the order they changed the roots.
            WatchedFolders folders;
            for (const auto& [path, root] : state.roots) folders.emplace(path, root.since);
            (void)state.book->Replace(std::move(folders));
        }
    }
    if (!fresh.empty()) state.TellChanged();
    for (const auto& path : fresh) WatchLog().Notice("{}: watched", path);
    // Given all the paths, also those that were watched already, so a repeated call still includes
    // what they hold. It runs with the mutex free, and the watch thread goes on meanwhile.
    result.added = state.manager.Include(cleaned, {}, &result.problems, progress);
    {
        const util::MutexLock lock(state.mutex);
        for (const auto& path : fresh) {
            // The folder may have been unwatched, or become unavailable, while its images were
            // included; neither is to be overwritten with Watching.
            const auto found = state.roots.find(path);
            if (found != state.roots.end() && found->second.state == WatchState::Scanning) {
                found->second.state = WatchState::Watching;
            }
        }
    }
    // The thread may owe a walk of the unwatched folders earlier than it sleeps.
    state.Wake();
    if (!fresh.empty()) state.TellChanged();
    return result;
}

void FolderWatcher::Unwatch(const std::vector<std::string>& paths) {
    State& state = *state_;
    bool changed = false;
    {
        const util::MutexLock lock(state.mutex);
        for (const auto& given : paths) {
            const std::string path = util::CleanSlashPath(given);
            const auto found = state.roots.find(path);
            // The path has to be a watched folder itself. A folder inside one is passed over, as
            // is one that is not watched.
            if (found == state.roots.end()) continue;
            if (state.tree) {
                state.tree->DropTree(path);
                state.tree->StopWaiting(path);
            }
            state.roots.erase(found);
            changed = true;
            WatchLog().Notice("{}: no longer watched", path);
        }
        // Nothing is saved or told when no path matched. The images already taken stay with the
        // manager, which is not called here.
        if (changed && state.book != nullptr) {
            WatchedFolders folders;
            for (const auto& [path, root] : state.roots) folders.emplace(path, root.since);
            (void)state.book->Replace(std::move(folders));
        }
    }
    if (changed) state.TellChanged();
}

std::vector<WatchEntry> FolderWatcher::Watches() const { return state_->Entries(); }

// The flag is set before the wake, so the thread sees it when poll returns. It is looked at
// between turns of the loop, which means that a walk under way is waited for. A second call, or
// one without a started thread, finds nothing to join and returns.
void FolderWatcher::Stop() {
    State& state = *state_;
    state.stopping.store(true);
    if (state.wake.Valid()) state.Wake();
    if (state.thread.joinable()) state.thread.join();
}

void FolderWatcher::SimulateOverflow() {
    // Set before the wake, or the thread could wake, find nothing and sleep again without the
    // rewalk.
    state_->overflow.store(true);
    state_->Wake();
}

std::uint64_t FolderWatcher::Walks() const { return state_->walks.load(); }
// True when the thread sleeps without a time limit and neither inotify nor the eventfd holds
// anything for it. Before Start it is false, as asleep has not been set.
bool FolderWatcher::Quiet() const {
    const State& state = *state_;
    if (!state.asleep.load() || state.overflow.load()) return false;
    int unread = 0;
    const int inotify = [&state] {
        const util::MutexLock lock(state.mutex);
        return state.tree ? state.tree->Descriptor() : -1;
    }();
    if (inotify < 0 || ::ioctl(inotify, FIONREAD, &unread) != 0) return false;
    // A wake not yet read (a call's) is work owed too: the eventfd's count is not consumed by poll.
    struct pollfd wake = {state.wake.Get(), POLLIN, 0};
    // A time limit of 0 makes this a look without waiting. An error counts as not quiet as well.
    if (::poll(&wake, 1, 0) != 0) return false;
    // Asleep is read again because the thread may have woken and emptied the inotify queue since
    // the first look: unread would then be 0 while its events are still being handled.
    return unread == 0 && state.asleep.load();
}

}  // namespace watch
