#pragma once
// One managed image: identity, sizes, state, backup and thumbnail. Records are
// shared (registry, queue, running compression, HTTP reply). Each carries its
// own plain mutex; Compress and Restore hold it for their whole run and the
// image route holds it while it replies. isCompressed and CompressedSize are
// atomics so that the image list and the events read them without the lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/task/backup_record.hpp"
#include "app/task/cache_layout.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/error.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/result.hpp"

namespace task {

// How a compression that ran to its end left the image.
enum class CompressOutcome {
    Compressed,  // replaced by the smaller result
    NotSmaller,  // the tools made nothing smaller: the original stays
};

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

    // Read without the lock, like IsCompressed: a compression under way wins,
    // then a place in the queue, then how the last compression ended.
    ImageState State() const;
    // "COMPRESS_FAILED" or "COMPRESS_FILE_FAILED" while the state is Failed;
    // empty otherwise.
    std::string_view FailureWord() const;
    // Kept by the waiting queue under its own lock.
    void NoteQueued(bool queued) { queued_.store(queued); }
    // One start (by the queue, as the worker takes the image) and one end (by
    // the worker) for each compression.
    void NoteCompressionStarts() { running_.fetch_add(1); }
    void NoteCompressionEnds(LastCompression outcome);

    // The thumbnail's path, made in the cache on first use. The caller holds
    // the lock.
    util::Result<std::string> ThumbnailImagePath(const CacheLayout& cache);

    // Compresses the file in place with the tools, its backup in the cache;
    // takes the lock itself. An error: the image is as it was.
    util::Result<CompressOutcome> Compress(const CacheLayout& cache, const img::ToolRunner& tools);
    // Puts the original back; takes the lock itself.
    [[nodiscard]] util::Error Restore();

private:
    friend std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string, const RecalledCompression&, std::int64_t,
                                                             RegisteredFile);
    std::mutex mutex_;  // guards backupPath_, thumbnailPath_ and the image file

public:
    const std::string ID;
    const std::string Path;
    const std::int64_t OriginalSize;
    std::atomic<std::int64_t> CompressedSize{0};

private:
    // Copies the open original into the cache and checks that it did not
    // change meanwhile (before: its status when opened).
    [[nodiscard]] util::Error backup(const CacheFolder& folder, int original, const struct stat& before);
    [[nodiscard]] util::Error unbackup();
    // Where the file lies now, refused when the path no longer names the
    // file that was registered (a file swapped for a link, a link re-pointed).
    util::Result<FileLocation> locate() const;
    // After we replaced the file, a link names our new file: that one is the image now.
    void replaced(const FileLocation& where);

    RegisteredFile registered_;  // guarded by mutex_ after construction
    std::atomic<bool> isCompressed_{false};
    std::atomic<bool> queued_{false};
    // Compressions of this image started and not ended: more than one when it
    // was queued again while compressing (the second waits for the lock).
    std::atomic<int> running_{0};
    std::atomic<LastCompression> last_{LastCompression::None};
    std::string backupPath_;
    std::string thumbnailPath_;
};

// A new record with the next identifier of this run ("1", "2", ...).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize, RegisteredFile registered = {});
// The same for a file that an earlier run compressed: it starts compressed,
// its original in the backup that was kept.
std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string path, const RecalledCompression& recalled,
                                                  std::int64_t compressedSize, RegisteredFile registered = {});

}  // namespace task
