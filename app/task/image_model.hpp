#pragma once
// One managed image in the registry, and only that: its identity (ID, Path,
// the file that was registered and the file as last seen), its lock, its
// state and its backup. Records are shared (registry, queue, running
// compression, HTTP reply). Each carries its own mutex; the work on an image
// lives beside it, each holding that lock for its whole run: CompressionJob,
// RestoreJob, KeepJob, and FileFollow (LookAgain), which makes the record
// follow a file another velk changed meanwhile (the command on the same
// cache). isCompressed, OriginalSize and CompressedSize are atomics so that
// the image list and the events read them without the lock.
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

// How an image was last compressed, for the list: the profile's name
// ("balanced") and what the tools did ("palette, 212 colours", "JPEG
// quality 67", "lossless"; empty when unknown). Empty before any compression.
struct ResultFacts {
    std::string profile;
    std::string done;
    // The key of the settings it was made with (img::SettingsKey); empty
    // when not known.
    std::string settings = {};
};

// A compressed image's backup: whose records know it, where its original is
// kept (empty once let go) and the sums of the original and of the result.
struct ImageBackup {
    const Cache* cache = nullptr;
    std::string path;
    FileSum original;
    FileSum result;
};

class CompressionJob;
class FileFollow;
class KeepJob;
class RestoreJob;

class TaskImage {
public:
    // The number an identifier names: decimal digits only, without a leading
    // zero ("7", never "07" or "+7"); none for anything else, a path say.
    static std::optional<std::uint64_t> NumberOf(std::string_view identifier);
    // Throws std::invalid_argument for an id that names no number.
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

    // Compresses the file in place: the tools work on a copy in the cache's
    // private work folder, the original is kept by its content, and the
    // image changes by one rename, only to a checked and strictly smaller
    // result (CompressionJob). Takes the lock itself. Any report but
    // Compressed and AlreadyCompressed: the image is as it was.
    // A file the replacement could not give back its mode, owner and group
    // (read-only, another account's or group's) is refused before any tool
    // runs, and nothing of it is kept.
    // settings: the profile and the metadata the owner chose for this image.
    CompressionReport Compress(const Cache& cache, const img::ToolRunner& tools,
                               const img::CompressionSettings& settings = {}) VELK_EXCLUDES(mutex_);
    // Read without the image's lock: its own guards it.
    ResultFacts Facts() const VELK_EXCLUDES(factsMutex_);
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
    // The hash of the result the image is, while compressed; else empty.
    // The caller holds the lock.
    std::string ResultHash() const VELK_REQUIRES(mutex_) {
        return isCompressed_.load() ? backup_.result.hash : std::string();
    }

private:
    friend std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string, const RecalledCompression&, std::int64_t,
                                                             RegisteredFile);
    friend class CompressionJob;
    friend class FileFollow;
    friend class KeepJob;
    friend class RestoreJob;

public:
    // Identity: ID is the decimal form of Number, which the registry keys.
    const std::string ID;
    const std::uint64_t Number;
    const std::string Path;
    // State, with the private atomics below.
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
    // Where the file lies now, refused when the path no longer names the
    // file that was registered (a file swapped for a link, a link re-pointed).
    util::Result<FileLocation> locate() const VELK_REQUIRES(mutex_);
    // After we replaced the file, a link names our new file: that one is the image now.
    void replaced(const FileLocation& where) VELK_REQUIRES(mutex_);

    // Identity: the file the path named when it was registered, and the file
    // at Path as it was last seen, once it has been.
    RegisteredFile registered_ VELK_GUARDED_BY(mutex_);
    std::optional<FileIdentity> known_ VELK_GUARDED_BY(mutex_);

    // Guards the image file and every member that says so.
    mutable util::Mutex mutex_;

    // State.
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

    // Backup, meaningful while compressed.
    ImageBackup backup_ VELK_GUARDED_BY(mutex_);
    // Set by the compression (and by a recall) under the image's lock.
    void noteFacts(ResultFacts facts) VELK_EXCLUDES(factsMutex_);
    mutable util::Mutex factsMutex_;
    ResultFacts facts_ VELK_GUARDED_BY(factsMutex_);
};

// A new record with the next identifier of this run ("1", "2", ...).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize, RegisteredFile registered = {});
// The same for a file that an earlier run compressed: it starts compressed,
// its original in the backup that was kept.
std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string path, const RecalledCompression& recalled,
                                                  std::int64_t compressedSize, RegisteredFile registered = {});

}  // namespace task
