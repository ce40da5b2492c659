#pragma once
// The paths of the images in the service's list, kept as "added" in the cache
// folder so that a page can take the same images back after a restart. A path
// is an image file's own path, its bytes as they are, so that an image taken
// off the list stays off whatever folder it came with. The file is written whole
// (temporary 0600 with O_EXCL|O_NOFOLLOW, fsync, rename) by a writer thread of
// its own: changes made while a write runs go out together in the next one, so
// an include of 100,000 images is one write, not 100,000. Add, AddMade, Remove
// and MarkRestored never touch the disk (the manager calls them with its lock
// held); Flush waits for the write that holds what changed before it. The
// list's lock is held only to change or copy the paths, and no other lock is
// taken under it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/task/cache.hpp"
#include "app/util/error.hpp"
#include "app/util/log.hpp"
#include "app/util/result.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {

// Each path, and whether its owner restored its original: such an image
// comes back as it is, not compressed again, until a compression is asked for.
using PathMarks = std::map<std::string, bool, std::less<>>;

// The file's text for these paths, in byte order: a header line, then one
// line per path: "+" (or "r" when restored), how many leading bytes it shares
// with the path before it, a blank and the rest, with "%", control bytes and
// DEL as %XX. Paths in one folder cost little more than their names.
std::string EncodeAddedPaths(const PathMarks& paths);
// The paths in such a text; an error for a text that is not one.
util::Result<PathMarks> DecodeAddedPaths(std::string_view text);

class AddedPaths {
public:
    // Reads what the cache holds; a missing file is an empty list, one that
    // cannot be read or trusted too, with a warning (the next write replaces it).
    explicit AddedPaths(const Cache& cache);
    // Writes what is pending, then the writer ends.
    ~AddedPaths();
    AddedPaths(const AddedPaths&) = delete;
    AddedPaths& operator=(const AddedPaths&) = delete;

    // Added paths start unmarked; one added again keeps its mark.
    void Add(const std::vector<std::string_view>& paths);
    // The same with the entries made already (their marks are not looked at):
    // moved in, nothing copied.
    void AddMade(PathMarks&& paths);
    void Remove(const std::vector<std::string_view>& paths);
    // Marks the paths as restored by their owner, or clears the mark; paths
    // not in the list are passed over.
    void MarkRestored(const std::vector<std::string_view>& paths, bool restored);
    bool Restored(std::string_view path) const;
    // In byte order.
    std::vector<std::string> Paths() const;
    // Waits until the file holds every change made before the call; the
    // error of that write, if it failed.
    [[nodiscard]] util::Error Flush();

private:
    void ForeverWrite();
    util::Error write(const std::string& text) const;

    const Cache& cache_;
    const util::Logger log_{"TaskImage"};
    mutable util::Mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable writtenChanged_;
    PathMarks paths_ VELK_GUARDED_BY(mutex_);
    std::uint64_t version_ VELK_GUARDED_BY(mutex_) = 0;  // bumped by every change
    std::uint64_t written_ VELK_GUARDED_BY(mutex_) = 0;  // the version the last write held
    util::Error lastError_ VELK_GUARDED_BY(mutex_);
    bool stopping_ VELK_GUARDED_BY(mutex_) = false;  // the owner is going: the writer ends once all is written
    // Declared last: started once the rest exists, joined first.
    std::thread writer_;
};

}  // namespace task
