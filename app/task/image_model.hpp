#pragma once
// One managed image: identity, sizes, state, backup and thumbnail. Records are
// shared (registry, queue, running compression, HTTP reply). Each carries its
// own plain mutex; Compress and Restore hold it for their whole run and the
// image route holds it while it replies. isCompressed, OriginalSize and
// CompressedSize are atomics so that the image list and the events read them
// without the lock. Another velk may change the file meanwhile (the command
// on the same cache): LookAgain makes the record follow the file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/task/cache_layout.hpp"
#include "app/task/content_store.hpp"
#include "app/task/failure_reason.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/error.hpp"
#include "app/img/compress.hpp"
#include "app/util/result.hpp"

namespace task {

// How a compression that ran to its end left the image.
enum class CompressOutcome {
    Compressed,         // replaced by the smaller result
    NotSmaller,         // the tools made nothing smaller: the original stays
    AlreadyCompressed,  // it is one of our results already (by its bytes): left as it is
};

// How a compression ended: how it left the image, or why it failed (the
// image as it was).
class CompressResult {
public:
    CompressResult(CompressOutcome outcome) : state_(outcome) {}          // NOLINT: implicit by design
    CompressResult(CompressFailure failure) : state_(std::move(failure)) {}  // NOLINT
    CompressResult(FailureReason reason, util::Error error) : state_(CompressFailure{reason, std::move(error)}) {}

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }
    CompressOutcome operator*() const { return std::get<0>(state_); }
    // Asked of a failed result only.
    const CompressFailure& Failure() const { return std::get<1>(state_); }

private:
    std::variant<CompressOutcome, CompressFailure> state_;
};

// A file that is, byte for byte, one of our results, its original kept (or
// let go when the user accepted the result).
struct RecalledCompression {
    std::int64_t originalSize = 0;
    std::string originalPath;  // where the original is kept; empty when it was let go
    FileSum original;
    FileSum result;
    const CacheLayout* cache = nullptr;  // whose records know it
};

// What a restore says of an image whose original was let go.
inline constexpr std::string_view kOriginalLetGo = "its original was let go when it was kept compressed";

// Originals that restores and acceptances left without a path that needs
// them: let go together, after one look at every record.
struct Released {
    const CacheLayout* cache = nullptr;
    std::vector<FileSum> originals;
};
// The originals no record needs any more go; the ones that went.
std::vector<FileSum> LetGo(const Released& released);

// Whether the file at path (of this size) is one of our results whose
// original is kept or was let go. Hashes only files of a size some result has.
std::optional<RecalledCompression> RecallCompression(const CacheLayout& cache, const std::string& path,
                                                     std::int64_t size);

// How the last compression of an image ended, for the image list: nothing yet
// (or restored since), or one of the worker's failure words.
enum class LastCompression { None, Compressed, Larger, Failed, FileFailed };

// Where an image stands, as the image list tells it.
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

class TaskImage {
public:
    TaskImage(std::string id, std::string path, std::int64_t originalSize, RegisteredFile registered = {});
    TaskImage(const TaskImage&) = delete;
    TaskImage& operator=(const TaskImage&) = delete;

    // So that std::scoped_lock and std::unique_lock can hold the image.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // The backup while compressed, else Path. Read it under the image's lock.
    std::string OriginalImagePath() const;
    // Path while compressed, else empty.
    std::string CompressedImagePath() const;
    bool IsCompressed() const { return isCompressed_.load(); }
    // Compressed, its original let go: it cannot be restored.
    bool OriginalLetGo() const { return originalLetGo_.load(); }

    // Read without the lock, like IsCompressed: a compression under way wins,
    // then a place in the queue, then how the last compression ended.
    ImageState State() const;
    // "COMPRESS_FAILED" or "COMPRESS_FILE_FAILED" while the state is Failed;
    // empty otherwise.
    std::string_view FailureWord() const;
    // Why the last compression failed while the state is Failed, NotSmaller
    // while it is Larger; None otherwise.
    FailureReason LastFailure() const;
    // Kept by the waiting queue under its own lock.
    void NoteQueued(bool queued) { queued_.store(queued); }
    // One start (by the queue, as the worker takes the image) and one end (by
    // the worker) for each compression.
    void NoteCompressionStarts() { running_.fetch_add(1); }
    void NoteCompressionEnds(LastCompression outcome, FailureReason reason = FailureReason::None);

    // The thumbnail's path, made in the cache on first use. The caller holds
    // the lock.
    util::Result<std::string> ThumbnailImagePath(const CacheLayout& cache);

    // Compresses the file in place: the tools work on a copy in the cache's
    // private work folder, the original is kept by its content, and the
    // image changes by one rename, only to a checked and strictly smaller
    // result. Takes the lock itself. An error: the image is as it was.
    // A file the replacement could not give back its mode, owner and group
    // (read-only, another account's or group's) is refused before any tool
    // runs, and nothing of it is kept.
    CompressResult Compress(const CacheLayout& cache, const img::ToolRunner& tools);
    // Puts the original back over the result, and only over the result:
    // a file changed since ("changed since it was compressed") is left
    // alone, and so is one whose owner and group the copy put back could not
    // keep ("owned by another account"). Once the file is seen to hold the
    // original, the record forgets the result at this path and the original
    // goes when nothing else needs it: at once, or with the others in
    // released when given. A refusal or a failure changes nothing in the
    // cache. Takes the lock itself.
    [[nodiscard]] util::Error Restore(Released* released = nullptr);
    // The same after looking at the file again (LookAgain): a file another
    // velk compressed can be restored, one it restored is "not compressed".
    [[nodiscard]] util::Error Restore(const CacheLayout& cache, Released* released = nullptr);
    // The user keeps the compressed file as it is: its bytes are remembered
    // as an accepted result (never compressed again) and its original goes
    // when nothing else needs it (as for Restore). Only for a compressed file
    // still holding our result. Takes the lock itself.
    [[nodiscard]] util::Error KeepCompressed(Released* released = nullptr);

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
    bool LookAgain(const CacheLayout& cache, bool waitForOthers = false);
    // The hash of the result the image is, while compressed; else empty.
    // The caller holds the lock.
    std::string ResultHash() const { return isCompressed_.load() ? resultSum_.hash : std::string(); }

private:
    friend std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string, const RecalledCompression&, std::int64_t,
                                                             RegisteredFile);
    std::mutex mutex_;  // guards backupPath_, originalSum_, resultSum_, thumbnailPath_ and the image file

public:
    const std::string ID;
    const std::string Path;
    std::atomic<std::int64_t> OriginalSize;
    std::atomic<std::int64_t> CompressedSize{0};

private:
    // The open file, once locked against another velk that may compress it
    // too (the lock goes with the descriptor); opened again when it was
    // replaced while we waited.
    util::Result<util::Fd> openLocked(const FileLocation& where) const;
    // The error a file that is no longer as it was (before) gets.
    [[nodiscard]] util::Error unchangedSince(const FileLocation& where, const struct stat& before) const;
    // The compression itself, under the image's lock.
    CompressResult compress(const ContentStore& store, const img::ToolRunner& tools);
    // From here on the image is a result, its original kept at originalPath
    // (or let go, when empty).
    void becomeCompressed(std::string originalPath, const FileSum& original, const FileSum& result);
    // After a restore: the record forgets the result at this path once the
    // file is seen to hold the original, and the original is let go.
    void forgetResult(const FileLocation& where, Released* released);
    // Whether the file at where holds our result, byte for byte.
    [[nodiscard]] util::Error holdsResult(const FileLocation& where) const;
    // From here on the image is the original it holds, of this size; true
    // when that changed what the list shows.
    bool becomeOriginal(std::int64_t size);
    // Still our result, and its record now says the user accepted it: from
    // here on its original is let go. True when that changed.
    bool keptCompressedElsewhere(const ContentStore& store);
    util::Error restore(Released* released);
    // Where the file lies now, refused when the path no longer names the
    // file that was registered (a file swapped for a link, a link re-pointed).
    util::Result<FileLocation> locate() const;
    // After we replaced the file, a link names our new file: that one is the image now.
    void replaced(const FileLocation& where);

    RegisteredFile registered_;  // guarded by mutex_ after construction
    std::atomic<bool> isCompressed_{false};
    std::atomic<bool> originalLetGo_{false};
    std::atomic<bool> queued_{false};
    // Compressions of this image started and not ended: more than one when it
    // was queued again while compressing (the second waits for the lock).
    std::atomic<int> running_{0};
    std::atomic<LastCompression> last_{LastCompression::None};
    std::atomic<FailureReason> lastReason_{FailureReason::None};
    const CacheLayout* cache_ = nullptr;  // where its records are, once compressed
    std::string backupPath_;  // the kept original, while compressed
    FileSum originalSum_;
    FileSum resultSum_;
    std::string thumbnailPath_;
    // The file at Path as it was last seen, once it has been.
    std::optional<FileIdentity> known_;
};

// A new record with the next identifier of this run ("1", "2", ...).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize, RegisteredFile registered = {});
// The same for a file that an earlier run compressed: it starts compressed,
// its original in the backup that was kept.
std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string path, const RecalledCompression& recalled,
                                                  std::int64_t compressedSize, RegisteredFile registered = {});

}  // namespace task
