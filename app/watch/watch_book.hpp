#pragma once
// The folders the service watches, kept as "watches" in the cache folder so
// that watching resumes after a restart. Each line is a folder's path, its
// bytes as they are ("%", control bytes and DEL as %XX), after the Unix time
// it was first watched. The file is written whole, as the other records
// are (a temporary 0600 beside it, flushed, renamed over it), on the caller's
// thread; its lock is held only to change or copy the list.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/task/cache.hpp"
#include "app/util/error.hpp"
#include "app/util/log.hpp"
#include "app/util/result.hpp"
#include "app/util/thread_annotations.hpp"

namespace watch {

// Each watched folder and when it was first watched (Unix seconds).
using WatchedFolders = std::map<std::string, std::int64_t, std::less<>>;

std::string EncodeWatchedFolders(const WatchedFolders& folders);
// The folders in such a text; an error for a text that is not one.
util::Result<WatchedFolders> DecodeWatchedFolders(std::string_view text);

class WatchBook {
public:
    // Reads what the cache holds; a missing file is an empty list, one that
    // cannot be read or trusted too, with a warning (the next write replaces it).
    explicit WatchBook(const task::Cache& cache);
    WatchBook(const WatchBook&) = delete;
    WatchBook& operator=(const WatchBook&) = delete;

    WatchedFolders Folders() const VELK_EXCLUDES(mutex_);
    // The list becomes folders, on disk before it returns; the error of the
    // write, when it failed (the list in memory changes all the same).
    [[nodiscard]] util::Error Replace(WatchedFolders folders) VELK_EXCLUDES(mutex_);

private:
    const task::Cache& cache_;
    const util::Logger log_{"watch"};
    mutable util::Mutex mutex_;
    WatchedFolders folders_ VELK_GUARDED_BY(mutex_);
    // Writes happen one at a time, in the order of the changes.
    util::Mutex writeMutex_;
};

}  // namespace watch
