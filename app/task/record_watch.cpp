#include "app/task/record_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/task/cache_names.hpp"
#include "app/util/failure.hpp"
#include "app/util/fd.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/log.hpp"
#include "app/util/slash_path.hpp"

namespace task {
namespace {

constexpr std::string_view kResultsFolder = cache_names::kResults;
// What a record folder's watch reports: a record put in place whole,
// renamed over an older one or linked where there was none (a temporary's
// creation is no record's), or renamed out of it, or removed.
constexpr std::uint32_t kRecordEvents =
    IN_MOVED_TO | IN_CREATE | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW;
// What the results folder's watch reports: a folder of a new size.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

const util::Logger& WatchLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

// The size a folder of results is named after.
std::optional<std::int64_t> FolderSize(std::string_view name) { return cache_names::SizeOfFolder(name); }

// The hash a record is named after; nullopt for a temporary or a stranger.
std::optional<std::string> RecordHash(std::string_view name) { return cache_names::HashOf(name, cache_names::kRecord); }

std::vector<util::FolderEntry> Entries(const std::string& path) {
    std::vector<util::FolderEntry> entries;
    const util::Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0 || !util::ListFolder(folder.Get(), entries)) entries.clear();
    return entries;
}

}  // namespace

struct RecordWatcher::State {
    util::Fd inotify;
    util::Fd wake;  // an eventfd: Stop writes to it
    std::string resultsPath;
    Listener listener;
    int resultsWatch = -1;
    std::unordered_map<int, std::int64_t> folderSizes;  // record folders' watches; the thread's only after Start
    bool toldOfLimit = false;
    std::atomic<std::uint64_t> sleeps{0};
    std::jthread thread;

    // Watches the folder of results of this size; scan: tell of the
    // records it already holds (written before the watch began).
    void watchFolder(std::string_view name, bool scan) {
        const std::optional<std::int64_t> size = FolderSize(name);
        if (!size) return;
        const std::string path = util::JoinSlashPath(resultsPath, name);
        const int watch = ::inotify_add_watch(inotify.Get(), path.c_str(), kRecordEvents);
        if (watch < 0) {
            if (errno == ENOSPC && !toldOfLimit) {
                toldOfLimit = true;
                WatchLog().Warning(
                    "{}: no more inotify watches (fs.inotify.max_user_watches): changes other "
                    "velk processes make there are seen when an image is next used",
                    path);
            }
            return;
        }
        folderSizes.insert_or_assign(watch, *size);
        if (!scan) return;
        for (const auto& entry : Entries(path)) {
            if (const auto hash = RecordHash(entry.name)) {
                listener(RecordChange{RecordChange::Kind::Written, *size, *hash});
            }
        }
    }

    void handle(const struct inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            listener(RecordChange{RecordChange::Kind::Lost, 0, {}});
            return;
        }
        if ((event.mask & IN_IGNORED) != 0) {
            folderSizes.erase(event.wd);
            return;
        }
        const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
        if (event.wd == resultsWatch) {
            if ((event.mask & IN_ISDIR) != 0) watchFolder(name, true);
            return;
        }
        const auto folder = folderSizes.find(event.wd);
        if (folder == folderSizes.end() || (event.mask & IN_ISDIR) != 0) return;
        const std::optional<std::string> hash = RecordHash(name);
        if (!hash) return;
        const bool written = (event.mask & (IN_MOVED_TO | IN_CREATE)) != 0;
        listener(
            RecordChange{written ? RecordChange::Kind::Written : RecordChange::Kind::Removed, folder->second, *hash});
    }

    void run() {
        alignas(struct inotify_event) char buffer[16 * 1024];
        for (;;) {
            struct pollfd waits[2] = {{inotify.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            sleeps.fetch_add(1);
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                WatchLog().Warning("record watch: {}", util::Error::FromErrno("poll", resultsPath, errno).Text());
                return;
            }
            if (waits[1].revents != 0) return;
            for (;;) {
                const ssize_t got = ::read(inotify.Get(), buffer, sizeof buffer);
                if (got <= 0) break;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    handle(*event);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
            }
        }
    }
};

RecordWatcher::RecordWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

util::Result<std::unique_ptr<RecordWatcher>> RecordWatcher::Start(const Cache& cache, Listener listener) {
    const util::Result<CacheFolder> results = cache.OpenFolder(kResultsFolder);
    if (!results) return results.Error();
    auto state = std::make_unique<State>();
    state->resultsPath = results->path;
    state->listener = std::move(listener);
    state->inotify = util::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (state->inotify.Get() < 0) return util::Error::FromErrno("inotify_init1", results->path, errno);
    state->wake = util::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (state->wake.Get() < 0) return util::Error::FromErrno("eventfd", results->path, errno);
    state->resultsWatch = ::inotify_add_watch(state->inotify.Get(), results->path.c_str(), kFolderEvents);
    if (state->resultsWatch < 0) return util::Error::FromErrno("inotify_add_watch", results->path, errno);
    // The results folder's watch first: a folder made while these are
    // listed is told by it, and watched twice at worst.
    for (const auto& entry : Entries(results->path)) state->watchFolder(entry.name, false);
    State* running = state.get();
    state->thread = std::jthread([running] { util::RunOrDie([running] { running->run(); }); });
    return std::make_unique<RecordWatcher>(std::move(state));
}

void RecordWatcher::Stop() {
    if (!state_->thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.Get(), &one, sizeof one);
    state_->thread.join();
}

RecordWatcher::~RecordWatcher() { Stop(); }

std::uint64_t RecordWatcher::Sleeps() const { return state_->sleeps.load(); }

}  // namespace task
