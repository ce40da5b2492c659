/*
 * Keeps a sorted set of paths in memory and mirrors it to one cache file from a background thread.
 * Each call that really changes the set bumps version_ under the mutex and wakes the writer, which
 * encodes a snapshot under the same mutex, writes it with the mutex released and then sets
 * written_ to the snapshot's version. Flush and the destructor rely on comparing those two
 * numbers. The Cache is held by reference, so it must outlive the object.
 */
#include "app/task/added_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "app/task/cache_names.hpp"
#include "app/task/line_escape.hpp"
#include "app/util/private_files.hpp"

namespace task {
namespace {

constexpr std::string_view kFileName = cache_names::kAdded;
constexpr std::string_view kHeader = "velk added paths 1\n";
// Far beyond any list a person keeps (a million paths are some 30 MB).
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

}  // namespace

// Each path is cut against the one before it. For /a/one.png and /a/two.png, both unmarked, the
// lines are "+0 /a/one.png" and "+3 two.png", as the two share "/a/". The count is in raw bytes,
// taken before escaping.
std::string EncodeAddedPaths(const PathMarks& paths) {
    std::string text(kHeader);
    std::string_view previous;
    for (const auto& [path, restored] : paths) {
        std::size_t shared = 0;
        while (shared < previous.size() && shared < path.size() && previous[shared] == path[shared]) ++shared;
        text += fmt::format("{}{} ", restored ? 'r' : '+', shared);
        AppendLineEscaped(text, std::string_view(path).substr(shared));
        text += '\n';
        previous = path;
    }
    return text;
}

util::Result<PathMarks> DecodeAddedPaths(std::string_view text) {
    if (!text.starts_with(kHeader)) return util::Error("not a list of added paths");
    text.remove_prefix(kHeader.size());
    PathMarks paths;
    std::string previous;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return util::Error("a line without its end");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t blank = line.find(' ');
        std::size_t shared = 0;
        // The blank must be at index 2 or later, to leave room for the mark and at least one
        // digit, and the number must end right at it. On the first line previous is empty, so only
        // a count of 0 passes.
        if (blank == std::string_view::npos || blank < 2 || (line[0] != '+' && line[0] != 'r') ||
            std::from_chars(line.data() + 1, line.data() + blank, shared).ptr != line.data() + blank ||
            shared > previous.size()) {
            return util::Error("a line that is not a path");
        }
        const bool restored = line[0] == 'r';
        std::string path = previous.substr(0, shared);
        // Only the first blank separates, so blanks within a path survive.
        const std::string_view rest = line.substr(blank + 1);
        if (!AppendLineUnescaped(path, rest)) return util::Error("a path with a broken escape");
        // Written in byte order, each once: anything else was not written by us.
        if (path.empty() || (!paths.empty() && path <= previous)) return util::Error("paths out of order");
        // The order check above makes the end the right place for each entry. The map gets a copy,
        // which leaves path free to be moved into previous.
        paths.emplace_hint(paths.end(), path, restored);
        previous = std::move(path);
    }
    return paths;
}

AddedPaths::AddedPaths(const Cache& cache) : cache_(cache) {
    const util::Result<CacheFolder> root = cache_.OpenRoot();
    const std::string shown = cache_.FolderPath(kFileName);
    // A root that can't be opened passes its error on as the file's, so both failures reach the
    // same test below: a missing one is silent, another is logged.
    util::Result<util::Fd> file =
        root ? util::OpenPrivateFile(*root, std::string(kFileName), O_RDONLY, util::LooseFile::Tighten)
             : util::Result<util::Fd>(root.Error());
    if (file) {
        struct stat status {};
        std::string text;
        // The size is checked before memory is set aside for the text.
        if (::fstat(file->Get(), &status) != 0 || static_cast<std::size_t>(status.st_size) > kMaxFileBytes) {
            log_.Warning("{} not read: not a list of added paths", shown);
        } else {
            text.assign(static_cast<std::size_t>(status.st_size), '\0');
            // A short read counts as a failure. An empty file reads well but is refused for its
            // missing header.
            auto decoded = util::ReadAt(file->Get(), text, 0) == static_cast<ssize_t>(text.size())
                               ? DecodeAddedPaths(text)
                               : util::Result<PathMarks>(util::Error("cannot be read"));
            if (decoded) {
                paths_ = std::move(*decoded);
            } else {
                log_.Warning("{} not read: {}", shown, decoded.Error().Text());
            }
        }
    } else if (file.Error().Code() != std::errc::no_such_file_or_directory) {
        log_.Warning("{} not read: {}", shown, file.Error().Text());
    }
    // paths_ is filled above without the lock because no other thread exists yet. Both versions
    // are still 0, so the writer sleeps until the first change and doesn't write back what was
    // just read.
    writer_ = std::thread([this] { ForeverWrite(); });
}

AddedPaths::~AddedPaths() {
    {
        // Setting the flag under the lock keeps the writer from missing it between testing its
        // condition and going to sleep.
        const util::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void AddedPaths::Add(const std::vector<std::string_view>& paths) {
    const util::MutexLock lock(mutex_);
    bool changed = false;
    // An include adds its paths in order: each goes in just after the one
    // before, without a search from the top of a list of 100,000.
    auto next = paths_.end();
    for (const std::string_view path : paths) {
        const std::size_t before = paths_.size();
        // The hint moves to just behind the entry found or added. Paths out of order still land
        // correctly and only cost a search.
        next = std::next(paths_.emplace_hint(next, path, false));
        changed |= paths_.size() != before;
    }
    if (!changed) return;
    ++version_;
    changed_.notify_one();
}

void AddedPaths::AddMade(PathMarks&& paths) {
    const util::MutexLock lock(mutex_);
    bool changed = false;
    auto next = paths_.end();
    while (!paths.empty()) {
        // Takes the whole map node, so the string isn't copied. If the path is already listed, the
        // insert leaves the node in entry, which frees it, and the listed entry keeps its own
        // mark.
        auto entry = paths.extract(paths.begin());
        entry.mapped() = false;
        const std::size_t before = paths_.size();
        next = std::next(paths_.insert(next, std::move(entry)));
        // The same size when the path was there already.
        changed |= paths_.size() != before;
    }
    if (!changed) return;
    ++version_;
    changed_.notify_one();
}

void AddedPaths::Remove(const std::vector<std::string_view>& paths) {
    const util::MutexLock lock(mutex_);
    bool changed = false;
    for (const std::string_view path : paths) {
        if (const auto found = paths_.find(path); found != paths_.end()) {
            paths_.erase(found);
            changed = true;
        }
    }
    if (!changed) return;
    ++version_;
    changed_.notify_one();
}

void AddedPaths::MarkRestored(const std::vector<std::string_view>& paths, bool restored) {
    const util::MutexLock lock(mutex_);
    bool changed = false;
    for (const std::string_view path : paths) {
        // A mark that already has the wanted value is no change, so repeating a call causes no
        // write.
        if (const auto found = paths_.find(path); found != paths_.end() && found->second != restored) {
            found->second = restored;
            changed = true;
        }
    }
    if (!changed) return;
    ++version_;
    changed_.notify_one();
}

bool AddedPaths::Restored(std::string_view path) const {
    const util::MutexLock lock(mutex_);
    const auto found = paths_.find(path);
    return found != paths_.end() && found->second;
}

std::vector<std::string> AddedPaths::Paths() const {
    const util::MutexLock lock(mutex_);
    std::vector<std::string> paths;
    paths.reserve(paths_.size());
    for (const auto& [path, restored] : paths_) paths.push_back(path);
    return paths;
}

util::Error AddedPaths::Flush() {
    util::UniqueLock lock(mutex_);
    // Fixed at the time of the call, so later changes don't prolong the wait. With version_ 7 and
    // a write of 6 under way, it returns after the write that holds 7.
    const std::uint64_t wanted = version_;
    lock.Wait(writtenChanged_, [&]() VELK_REQUIRES(mutex_) { return written_ >= wanted; });
    return lastError_;
}

util::Error AddedPaths::write(const std::string& text) const {
    const util::Result<CacheFolder> root = cache_.OpenRoot();
    if (!root) return root.Error();
    return ReplaceCacheFile(*root, std::string(kFileName), text);
}

void AddedPaths::ForeverWrite() {
    for (;;) {
        std::uint64_t version = 0;
        std::string text;
        {
            util::UniqueLock lock(mutex_);
            // A stop still writes what is pending: the list outlives the run.
            lock.Wait(changed_, [this]() VELK_REQUIRES(mutex_) { return stopping_ || version_ != written_; });
            // Equal versions here mean that the stop woke the thread and nothing is pending.
            if (version_ == written_) return;
            // Version and text are taken under one lock, so they match. If version_ goes from 1 to
            // 5 during a write, the next pass writes once and written_ jumps from 1 to 5.
            version = version_;
            text = EncodeAddedPaths(paths_);
        }
        util::Error error = write(text);
        if (error) log_.Warning("the list of added paths was not kept: {}", error.Text());
        const util::MutexLock lock(mutex_);
        // Set after a failed write too: otherwise Flush would never return and this loop would
        // retry without pause. The next attempt comes with the next change.
        written_ = version;
        lastError_ = std::move(error);
        writtenChanged_.notify_all();
    }
}

}  // namespace task
