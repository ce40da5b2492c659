#pragma once
// One managed image in the registry: its identity, its lock, its state and
// where its backup is. Records are shared (registry, queue, running
// compression, HTTP reply). Each carries its own mutex; a compression
// (CompressionJob) and a restore (RestoreJob) hold it for their whole run and
// the image route holds it while it replies. isCompressed, OriginalSize and
// CompressedSize are atomics so that the image list and the events read them
// without the lock. Another velk may change the file meanwhile (the command
// on the same cache): LookAgain makes the record follow the file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/compress.hpp"
#include "app/task/cache.hpp"
#include "app/task/compression_report.hpp"
#include "app/task/failure_reason.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/error.hpp"
#include "app/util/result.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {

// What a restore says of an image whose original was let go.
inline constexpr std::string_view kOriginalLetGo = "its original was let go when it was kept compressed";

// Originals that restores and acceptances left without a path that needs
// them: let go together, after one look at every record.
struct Released {
    const Cache* cache = nullptr;
    std::vector<FileSum> originals;
};
// The originals no record needs any more go; the ones that went.
std::vector<FileSum> LetGo(const Released& released);

// Where an image stands, as the image list tells it: its own view of the
// last outcome, a compression under way and a place in the queue.
enum class ImageState { Idle, Waiting, Compressing, Compressed, Larger, Failed };

// "idle", "waiting", "compressing", "compressed", "larger", "failed".
std::string_view StateName(ImageState state);

// What the path named when the image was included: a file, or a symbolic link
// to one (which file it was matters then, not what the link holds).
enum class PathKind { File, Link };
struct RegisteredFile {
    PathKind kind = PathKind::File;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

class CompressionJob;
class RestoreJob;

class TaskImage {
public:
    TaskImage(std::string id, std::string path, std::int64_t originalSize, RegisteredFile registered = {});
    TaskImage(const TaskImage&) = delete;
    TaskImage& operator=(const TaskImage&) = delete;

    // The image's lock, for util::MutexLock; lock and unlock let
    // std::scoped_lock hold it too.
    util::Mutex& Lock() VELK_RETURN_CAPABILITY(mutex_) { return mutex_; }
    void lock() VELK_ACQUIRE(mutex_) { mutex_.lock(); }
    void unlock() VELK_RELEASE(mutex_) { mutex_.unlock(); }

    // The backup while compressed, else Path.
    std::string OriginalImagePath() const VELK_REQUIRES(mutex_);
    // Path while compressed, else empty.
    std::string CompressedImagePath() const;
    bool IsCompressed() const { return isCompressed_.load(); }
    // Compressed, its original let go: it cannot be restored.
    bool OriginalLetGo() const { return originalLetGo_.load(); }

    // Read without the lock, like IsCompressed: a compression under way wins,
    // then a place in the queue, then how the last compression ended.
    ImageState State() const;
    // How the last compression ended: none yet, or restored since.
    std::optional<Outcome> LastOutcome() const { return Decode(last_.load()); }
    // Why the last compression failed while the state is Failed, NotSmaller
    // while it is Larger; None otherwise.
    FailureReason LastFailure() const;
    // Kept by the waiting queue under its own lock.
    void NoteQueued(bool queued) { queued_.store(queued); }
    // One start (by the queue, as the worker takes the image) and one end (by
    // the worker) for each compression.
    void NoteCompressionStarts() { running_.fetch_add(1); }
    void NoteCompressionEnds(const CompressionReport& report);

    // The thumbnail's path, made in the cache on first use. The caller holds
    // the lock.
    util::Result<std::string> ThumbnailImagePath(const Cache& cache) VELK_REQUIRES(mutex_);

    // Compresses the file in place: the tools work on a copy in the cache's
    // private work folder, the original is kept by its content, and the
    // image changes by one rename, only to a checked and strictly smaller
    // result (CompressionJob). Takes the lock itself. Any report but
    // Compressed and AlreadyCompressed: the image is as it was.
    // A file the replacement could not give back its mode, owner and group
    // (read-only, another account's or group's) is refused before any tool
    // runs, and nothing of it is kept.
    CompressionReport Compress(const Cache& cache, const img::ToolRunner& tools) VELK_EXCLUDES(mutex_);
    // Puts the original back over the result, and only over the result:
    // a file changed since ("changed since it was compressed") is left
    // alone, and so is one whose owner and group the copy put back could not
    // keep ("owned by another account"). Once the file is seen to hold the
    // original, the record forgets the result at this path and the original
    // goes when nothing else needs it: at once, or with the others in
    // released when given. A refusal or a failure changes nothing in the
    // cache. Takes the lock itself.
    [[nodiscard]] util::Error Restore(Released* released = nullptr) VELK_EXCLUDES(mutex_);
    // The same after looking at the file again (LookAgain): a file another
    // velk compressed can be restored, one it restored is "not compressed".
    [[nodiscard]] util::Error Restore(const Cache& cache, Released* released = nullptr) VELK_EXCLUDES(mutex_);
    // The user keeps the compressed file as it is: its bytes are remembered
    // as an accepted result (never compressed again) and its original goes
    // when nothing else needs it (as for Restore). Only for a compressed file
    // still holding our result. Takes the lock itself.
    [[nodiscard]] util::Error KeepCompressed(Released* released = nullptr) VELK_EXCLUDES(mutex_);

    // Whether the file is still the one the record knows, by its identity
    // and size, and by its hash when that changed: a result restored
    // elsewhere makes the image an original again (of the file's size), a
    // file compressed elsewhere a compressed image with its original (or
    // kept compressed, its original let go), any other file a new original.
    // True when the record changed. The caller holds the lock; hashes only a
    // file that changed. waitForOthers (for a change of its result's record):
    // first wait until no other velk is compressing or restoring the file
    // (which writes its record before it replaces the file), and read the
    // record again even when the file is unchanged: a result kept compressed
    // elsewhere ("velk forget") has its original let go.
    bool LookAgain(const Cache& cache, bool waitForOthers = false) VELK_REQUIRES(mutex_);
    // The hash of the result the image is, while compressed; else empty.
    // The caller holds the lock.
    std::string ResultHash() const VELK_REQUIRES(mutex_) {
        return isCompressed_.load() ? resultSum_.hash : std::string();
    }

private:
    friend std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string, const RecalledCompression&, std::int64_t,
                                                             RegisteredFile);
    friend class CompressionJob;
    friend class RestoreJob;
    // guards the image file and every member below that says so
    mutable util::Mutex mutex_;

public:
    const std::string ID;
    const std::string Path;
    std::atomic<std::int64_t> OriginalSize;
    std::atomic<std::int64_t> CompressedSize{0};

private:
    // From here on the image is the result it holds (of sum result), its
    // original kept at originalPath (or let go, when empty), its records in
    // cache.
    void becomeResult(const Cache* cache, std::string originalPath, const FileSum& original, const FileSum& result)
        VELK_REQUIRES(mutex_);
    // After its original was put back: an original, as before its compression.
    void becomeRestored() VELK_REQUIRES(mutex_);
    // The original this image no longer needs goes to released, or at once
    // when there is none.
    void release(Released* released) VELK_REQUIRES(mutex_);
    // Whether the file at where holds our result, byte for byte.
    [[nodiscard]] util::Error holdsResult(const FileLocation& where) const VELK_REQUIRES(mutex_);
    // From here on the image is the original it holds, of this size; true
    // when that changed what the list shows.
    bool becomeOriginal(std::int64_t size) VELK_REQUIRES(mutex_);
    // The file, looked at again, is one of our results (or kept compressed
    // elsewhere, when originalPath is empty): true when the list shows that.
    bool compressedElsewhere(const Cache& cache, const FileSum& sum) VELK_REQUIRES(mutex_);
    // Still our result, and its record now says the user accepted it: from
    // here on its original is let go. True when that changed.
    bool keptCompressedElsewhere(const Cache& cache) VELK_REQUIRES(mutex_);
    // Where the file lies now, refused when the path no longer names the
    // file that was registered (a file swapped for a link, a link re-pointed).
    util::Result<FileLocation> locate() const VELK_REQUIRES(mutex_);
    // After we replaced the file, a link names our new file: that one is the image now.
    void replaced(const FileLocation& where) VELK_REQUIRES(mutex_);

    RegisteredFile registered_ VELK_GUARDED_BY(mutex_);
    std::atomic<bool> isCompressed_{false};
    std::atomic<bool> originalLetGo_{false};
    std::atomic<bool> queued_{false};
    // Compressions of this image started and not ended: more than one when it
    // was queued again while compressing (the second waits for the lock).
    std::atomic<int> running_{0};
    // How the last compression ended, kNoOutcome for none: an atomic
    // optional is not lock-free with every compiler (clang calls libatomic).
    static constexpr int kNoOutcome = -1;
    static int Encode(std::optional<Outcome> outcome) { return outcome ? static_cast<int>(*outcome) : kNoOutcome; }
    static std::optional<Outcome> Decode(int code) {
        if (code == kNoOutcome) return std::nullopt;
        return static_cast<Outcome>(code);
    }
    std::atomic<int> last_{kNoOutcome};
    std::atomic<FailureReason> lastReason_{FailureReason::None};
    const Cache* cache_ VELK_GUARDED_BY(mutex_) = nullptr;  // where its records are, once compressed
    std::string backupPath_ VELK_GUARDED_BY(mutex_);        // the kept original, while compressed
    FileSum originalSum_ VELK_GUARDED_BY(mutex_);
    FileSum resultSum_ VELK_GUARDED_BY(mutex_);
    std::string thumbnailPath_ VELK_GUARDED_BY(mutex_);
    // The file at Path as it was last seen, once it has been.
    std::optional<FileIdentity> known_ VELK_GUARDED_BY(mutex_);
};

// A new record with the next identifier of this run ("1", "2", ...).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize, RegisteredFile registered = {});
// The same for a file that an earlier run compressed: it starts compressed,
// its original in the backup that was kept.
std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string path, const RecalledCompression& recalled,
                                                  std::int64_t compressedSize, RegisteredFile registered = {});

}  // namespace task
