#pragma once
// The cache folder, made once and shared by every thread: it holds its
// folders open (originals/, results/, verdicts/, thumbnails/, work/, made
// 0700 and ours, opened again when one vanished or was swapped), and it alone
// knows how the files in them are named. The compression, the restore and the
// image routes use its verbs, each one atomic on disk; what the records say
// is kept by the content store (content_store.hpp) beneath it. Blocks on the
// file system only; its one lock guards the open folders and is never held
// across anything but an open.
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/thumbnail.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/private_files.hpp"
#include "app/util/result.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {

// RFC 4648 base64 with the URL- and filename-safe alphabet, "=" padding kept:
// how an earlier layout named a backup after its image's path.
std::string CacheName(std::string_view path);

// One of the cache's folders, opened.
using CacheFolder = util::PrivateFolder;

// A file's size and content hash (XXH3-128, 32 lower-case hex digits).
struct FileSum {
    std::int64_t size = 0;
    std::string hash;
    bool operator==(const FileSum&) const = default;
};

// Reads the whole open file from its start.
util::Result<FileSum> SumOpenFile(int fd, const std::string& shownPath);
// Writes the whole of from, read from its start, to to at its offset, and
// gives the sum of the bytes written: a copy checked without reading it again.
util::Result<FileSum> CopyAndSum(int from, int to, const std::string& shownFrom, const std::string& shownTo);

// What the records know of a file that is one of our results.
struct ResultRecall {
    enum class Kind {
        NotAResult,
        Result,         // original holds the original's sum
        Accepted,       // a result the user kept: original holds the sum of the original let go
        RecordDamaged,  // a result of ours, but which original it came from is unreadable
    };
    Kind kind = Kind::NotAResult;
    FileSum original;
    // A Result's: the key of the settings it was made with, and what the tools did.
    std::string settings = {};
    std::string done = {};
};

// Holds a lock on an open folder of the cache, for every thread and process
// on this cache: exclusive for a read-change-write of a record in it (or the
// removal of originals), shared for keeping an original until its record is written.
class FolderLock {
public:
    enum class Mode { Shared, Exclusive };
    explicit FolderLock(int fd, Mode mode = Mode::Exclusive);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// originals/, opened and locked.
struct OriginalsLock {
    CacheFolder folder;
    std::unique_ptr<FolderLock> lock;
};

class Cache;

// A file that is, byte for byte, one of our results, its original kept (or
// let go when the user accepted the result).
struct RecalledCompression {
    std::int64_t originalSize = 0;
    std::string originalPath;  // where the original is kept; empty when it was let go
    FileSum original;
    FileSum result;
    const Cache* cache = nullptr;  // whose records know it
    // The key of the settings it was made with, and what the tools did; empty when accepted.
    std::string settings = {};
    std::string done = {};
};

// An original kept and its result recorded: while it lives, no original is
// let go, so the file may become the result before anyone looks again.
struct Backup {
    std::string path;  // where the original is kept
    OriginalsLock keeping;
};

class Cache {
public:
    explicit Cache(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The cache folder joined with kind by the slash-path rules.
    std::string FolderPath(std::string_view kind) const;
    // The cache folder itself, made private (util::OpenPrivateFolder).
    util::Result<CacheFolder> OpenRoot() const;
    // The folder kind inside the cache (made 0700 when missing; one that is
    // not a real folder of ours, or that others may write, is refused), as
    // held open: a descriptor of its own for the caller.
    util::Result<CacheFolder> OpenFolder(std::string_view kind) const VELK_EXCLUDES(mutex_);

    // The cache folder's identity, for walks that must never enter it; none
    // while it does not exist.
    std::optional<util::FolderKey> RootKey() const;
    // How a path stands to the cache folder, both resolved (links and ".."
    // followed): the cache folder itself or inside it, a folder that holds
    // it, or apart. A path that does not resolve is apart.
    enum class Standing { Inside, Holds, Apart };
    Standing StandingOf(const std::string& path) const;

    // Whether a file of this size may be one of our results: one status
    // call, so that a folder of originals costs no hashing.
    bool MayBeResult(std::int64_t size) const;
    // What the records know of a file with these bytes, found at path.
    ResultRecall Recall(const FileSum& file, const std::string& path) const;
    // Whether the file at path (of this size) is one of our results whose
    // original is kept or was let go; one that is comes to be known at path.
    std::optional<RecalledCompression> RecallFile(const std::string& path, std::int64_t size) const;
    // The kept original's path, when a file of the right size is there.
    util::Result<std::string> KeptOriginal(const FileSum& original) const;
    // A result of ours found at path, which its record does not name yet:
    // noted, so that the original is kept while the file there may need it.
    // False when the record no longer names original.
    bool NotePath(const FileSum& result, const FileSum& original, const std::string& path) const;
    // The original kept for a result at path, noted there (so that it stays
    // while the file may need it): its path; an error when it is not kept
    // or was let go meanwhile.
    util::Result<std::string> Reclaim(const FileSum& result, const FileSum& original, const std::string& path) const;

    // Whether the tools were found unable to shrink this original under the
    // settings of this key (img::SettingsKey).
    bool KnownNotSmaller(const FileSum& original, std::string_view settings) const;
    // Only saves running the tools next time: a failure is logged.
    void RememberNotSmaller(const FileSum& original, std::string_view settings) const;
    // Whether the folders that keep originals and results can be used.
    [[nodiscard]] util::Error Ready() const;
    // The calling thread's working file for the tools, in its own work
    // folder, emptied: the same name from one compression to the next, so
    // that a compression makes no file of its own for the tools.
    util::Result<SiblingTempFile> WorkCopy() const;
    // The calling thread's own folder in work/ (".velk-<pid>-<random>", so
    // that one a process that ended left is known as stale): made on first
    // use, removed with what it holds when the thread ends. What a thread
    // makes there never waits on another thread's creations in one folder;
    // from there a file is linked or renamed into its place.
    util::Result<CacheFolder> OwnWorkFolder() const;

    // Keeps the open file's bytes (of this sum) unless they are kept
    // already, and records that result came from them at path, under the
    // settings of this key, the tools having done what done says.
    util::Result<Backup> BackUp(int fd, const FileSum& original, const FileSum& result, const std::string& path,
                                std::string_view settings, std::string_view done) const;
    // Path, which held result, holds original again: the record forgets it
    // there. The original's bytes stay until LetGo.
    [[nodiscard]] util::Error Unbackup(const FileSum& result, const FileSum& original, const std::string& path) const;
    // The user keeps result at path: remembered as accepted, the original
    // no longer needed there.
    [[nodiscard]] util::Error Accept(const FileSum& result, const FileSum& original, const std::string& path) const;
    // The originals among these that no record needs go; the ones that went.
    std::vector<FileSum> LetGo(const std::vector<FileSum>& originals) const;

    // A thumbnail of the file at sourcePath that fits a box x box square
    // (img::MakeThumbnail), named by its bytes and the box: one made before
    // is taken as it is, else it is made and put in place whole.
    util::Result<std::string> Thumbnail(const std::string& sourcePath, std::uint32_t box = img::kThumbnailBox) const;

private:
    // A folder held open, and its status when it passed the checks of its
    // opening: while the path names it unchanged, it needs no new checks.
    struct Held {
        CacheFolder folder;
        struct stat checked {};
    };
    // The held folder (kRoot: the cache folder) when it is still the one at
    // its path, else opened anew; valid until the next call under the lock.
    util::Result<const Held*> held(std::string_view kind) const VELK_REQUIRES(mutex_);
    // Opens it anew and holds it.
    util::Result<const Held*> hold(std::string_view kind) const VELK_REQUIRES(mutex_);

    std::string cacheDir_;
    mutable util::Mutex mutex_;
    mutable std::map<std::string, Held, std::less<>> folders_ VELK_GUARDED_BY(mutex_);
};

// Makes name in the folder anew (0600, O_EXCL), never through a link; a file
// of that name left by an earlier run is removed first.
util::Result<util::Fd> CreateCacheFile(const CacheFolder& folder, const std::string& name);

// Puts bytes at name in the folder as one step: written beside it
// ("<name>.<random>.tmp"), flushed, renamed over it, the folder flushed. A failure
// leaves what was there before, and no temporary file.
[[nodiscard]] util::Error ReplaceCacheFile(const CacheFolder& folder, const std::string& name, std::string_view bytes);
// The same, the file made in the calling thread's own work folder and put in
// place in one step: linked when the name is free, else renamed over it.
[[nodiscard]] util::Error PlaceCacheFile(const Cache& cache, const CacheFolder& folder, const std::string& name,
                                         std::string_view bytes);
// Puts the file from, in folder staging, under name in folder in one step:
// a link when the name is free, else a rename over it. Errors name shown.
[[nodiscard]] util::Error PutInPlace(const CacheFolder& staging, const std::string& from, const CacheFolder& folder,
                                     const std::string& name, const std::string& shown);

}  // namespace task
