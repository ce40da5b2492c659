#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/task/compression_job.hpp"
#include "app/task/restore_job.hpp"
#include "app/util/fd.hpp"
#include "app/util/log.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

std::atomic<std::int64_t> identifierCounter{0};

const util::Logger& ImageLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

}  // namespace

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize, RegisteredFile registered)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize), registered_(registered) {}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize, RegisteredFile registered) {
    const std::int64_t id = identifierCounter.fetch_add(1) + 1;
    return std::make_shared<TaskImage>(std::to_string(id), std::move(path), originalSize, registered);
}

std::shared_ptr<TaskImage> NewCompressedTaskImage(std::string path, const RecalledCompression& recalled,
                                                  std::int64_t compressedSize, RegisteredFile registered) {
    auto image = NewTaskImage(std::move(path), recalled.originalSize, registered);
    // Nobody else has the record yet; the lock only tells the analysis so.
    const util::MutexLock lock(image->mutex_);
    image->becomeResult(recalled.cache, recalled.originalPath, recalled.original, recalled.result);
    image->CompressedSize.store(compressedSize);
    image->last_.store(TaskImage::Encode(Outcome::Compressed));
    return image;
}

std::vector<FileSum> LetGo(const Released& released) {
    if (released.cache == nullptr) return {};
    return released.cache->LetGo(released.originals);
}

void TaskImage::becomeResult(const Cache* cache, std::string originalPath, const FileSum& original,
                             const FileSum& result) {
    cache_ = cache;
    backupPath_ = std::move(originalPath);
    originalSum_ = original;
    resultSum_ = result;
    CompressedSize.store(result.size);
    originalLetGo_.store(backupPath_.empty());
    isCompressed_.store(true);
}

void TaskImage::becomeRestored() {
    isCompressed_.store(false);
    CompressedSize.store(0);
    last_.store(Encode(std::nullopt));
    lastReason_.store(FailureReason::None);
}

void TaskImage::release(Released* released) {
    Released own{cache_, {}};
    Released& into = released != nullptr ? *released : own;
    into.cache = cache_;
    into.originals.push_back(originalSum_);
    if (released == nullptr) (void)LetGo(own);
}

std::string TaskImage::OriginalImagePath() const {
    // Without its original, the file itself is all there is to show.
    return isCompressed_.load() && !backupPath_.empty() ? backupPath_ : Path;
}

std::string TaskImage::CompressedImagePath() const { return isCompressed_.load() ? Path : std::string(); }

bool TaskImage::becomeOriginal(std::int64_t size) {
    const bool changed = isCompressed_.load() || OriginalSize.load() != size || Decode(last_.load()).has_value();
    isCompressed_.store(false);
    originalLetGo_.store(false);
    backupPath_.clear();
    CompressedSize.store(0);
    OriginalSize.store(size);
    lastReason_.store(FailureReason::None);
    last_.store(Encode(std::nullopt));
    thumbnailPath_.clear();
    return changed;
}

bool TaskImage::LookAgain(const Cache& cache, bool waitForOthers) {
    std::optional<util::Result<util::Fd>> held;
    if (waitForOthers) {
        if (util::Result<FileLocation> where = locate()) held.emplace(OpenLocked(*where, Path));
    }
    struct stat status {};
    const int looked =
        registered_.kind == PathKind::File ? ::lstat(Path.c_str(), &status) : ::stat(Path.c_str(), &status);
    // Gone, or no longer a plain file: left for a compression or a restore to refuse.
    if (looked != 0 || !S_ISREG(status.st_mode)) return false;
    const FileIdentity now = IdentityOf(status);
    if (known_ == now) return waitForOthers && keptCompressedElsewhere(cache);
    const bool firstLook = !known_;
    known_ = now;
    const auto size = static_cast<std::int64_t>(status.st_size);
    // Seen for the first time at the size it was included with, an original
    // is the file that was included.
    const bool asIncluded = firstLook && size == OriginalSize.load();
    // No result of ours has this size: an original, no hashing needed.
    if (!isCompressed_.load() && !cache.MayBeResult(size)) return !asIncluded && becomeOriginal(size);
    const int flags = O_RDONLY | O_NONBLOCK | (registered_.kind == PathKind::File ? O_NOFOLLOW : 0);
    const util::Result<util::Fd> file = util::sys::Open(Path, flags);
    if (!file) return false;
    const util::Result<FileSum> sum = SumOpenFile(file->Get(), Path);
    if (!sum) return false;
    if (isCompressed_.load() && *sum == resultSum_) return waitForOthers && keptCompressedElsewhere(cache);
    if (compressedElsewhere(cache, *sum)) return true;
    if (isCompressed_.load()) {
        ImageLog().Info("{}: {} elsewhere", Path, *sum == originalSum_ ? "restored" : "changed");
    } else if (asIncluded) {
        return false;
    }
    return becomeOriginal(size);
}

bool TaskImage::compressedElsewhere(const Cache& cache, const FileSum& sum) {
    const ResultRecall recalled = cache.Recall(sum, Path);
    std::optional<std::string> kept;
    if (recalled.kind == ResultRecall::Kind::Accepted) {
        kept.emplace();  // kept compressed elsewhere: no original to show
    } else if (recalled.kind == ResultRecall::Kind::Result) {
        // Known at this path, as an include would note it: its original
        // stays while this file may need it.
        if (util::Result<std::string> original = cache.Reclaim(sum, recalled.original, Path)) {
            kept = std::move(original).Value();
        }
    }
    if (!kept) return false;
    ImageLog().Info("{}: compressed elsewhere", Path);
    becomeResult(&cache, std::move(*kept), recalled.original, sum);
    OriginalSize.store(recalled.original.size);
    lastReason_.store(FailureReason::None);
    last_.store(Encode(Outcome::Compressed));
    thumbnailPath_.clear();
    return true;
}

bool TaskImage::keptCompressedElsewhere(const Cache& cache) {
    if (!isCompressed_.load() || originalLetGo_.load()) return false;
    if (cache.Recall(resultSum_, Path).kind != ResultRecall::Kind::Accepted) return false;
    ImageLog().Info("{}: kept compressed elsewhere", Path);
    backupPath_.clear();
    originalLetGo_.store(true);
    return true;
}

util::Result<std::string> TaskImage::ThumbnailImagePath(const Cache& cache) {
    // Made again when a prune of the cache took it.
    struct stat there {};
    if (!thumbnailPath_.empty() && ::lstat(thumbnailPath_.c_str(), &there) == 0) return thumbnailPath_;
    thumbnailPath_.clear();
    util::Result<std::string> path = cache.Thumbnail(OriginalImagePath());
    if (path) thumbnailPath_ = *path;
    return path;
}

util::Result<FileLocation> TaskImage::locate() const {
    struct stat status {};
    if (registered_.kind == PathKind::File) {
        if (::lstat(Path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return util::Error(Path + ": is a symbolic link now, not the file that was included");
        }
    } else if (::stat(Path.c_str(), &status) == 0 && (static_cast<std::uint64_t>(status.st_dev) != registered_.device ||
                                                      static_cast<std::uint64_t>(status.st_ino) != registered_.inode)) {
        return util::Error(Path + ": the link names another file than when it was included");
    }
    return LocateFile(Path);
}

void TaskImage::replaced(const FileLocation& where) {
    struct stat status {};
    if (::fstatat(where.folder.Get(), where.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    registered_.device = static_cast<std::uint64_t>(status.st_dev);
    registered_.inode = static_cast<std::uint64_t>(status.st_ino);
    known_ = IdentityOf(status);
}

CompressionReport TaskImage::Compress(const Cache& cache, const img::ToolRunner& tools) {
    return CompressionJob(*this, cache, tools).Run();
}

util::Error TaskImage::holdsResult(const FileLocation& where) const {
    const util::Result<util::Fd> current =
        util::sys::OpenAt(where.folder.Get(), where.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Path);
    if (!current) return current.Error();
    struct stat status {};
    if (::fstat(current->Get(), &status) != 0) return util::Error::FromErrno("stat", Path, errno);
    if (!S_ISREG(status.st_mode)) return util::Error(Path + ": not a regular file");
    const util::Result<FileSum> now = SumOpenFile(current->Get(), Path);
    if (!now) return now.Error();
    if (*now != resultSum_) return util::Error("changed since it was compressed");
    return util::Error();
}

util::Error TaskImage::Restore(Released* released) { return RestoreJob(*this).Run(released); }

util::Error TaskImage::Restore(const Cache& cache, Released* released) {
    // Restored or compressed by another velk meanwhile: the file as it is now decides.
    return RestoreJob(*this, &cache).Run(released);
}

util::Error TaskImage::KeepCompressed(Released* released) {
    const util::MutexLock lock(mutex_);
    if (!isCompressed_.load()) return util::Error("not compressed");
    if (backupPath_.empty()) return util::Error("already kept compressed");
    if (cache_ == nullptr) return util::Error("not compressed");
    const util::Result<FileLocation> where = locate();
    if (!where) return where.Error();
    // The bytes accepted are the ones the user sees: a file changed since is not ours to judge.
    if (util::Error error = holdsResult(*where)) return error;
    if (util::Error error = cache_->Accept(resultSum_, originalSum_, Path)) return error;
    backupPath_.clear();
    originalLetGo_.store(true);
    release(released);
    return util::Error();
}

std::string_view StateName(ImageState state) {
    switch (state) {
        case ImageState::Idle: return "idle";
        case ImageState::Waiting: return "waiting";
        case ImageState::Compressing: return "compressing";
        case ImageState::Compressed: return "compressed";
        case ImageState::Larger: return "larger";
        case ImageState::Failed: return "failed";
    }
    return "idle";
}

void TaskImage::NoteCompressionEnds(const CompressionReport& report) {
    // The outcome first: a reader who sees the compression over sees how it ended.
    lastReason_.store(report.reason);
    last_.store(Encode(report.outcome));
    running_.fetch_sub(1);
}

ImageState TaskImage::State() const {
    // Waiting is read first: the queue marks a compression started before it
    // clears that flag, so a reader who finds it cleared also finds the
    // compression, under way or ended with its outcome.
    const bool queued = queued_.load();
    if (running_.load() > 0) return ImageState::Compressing;
    if (queued) return ImageState::Waiting;
    const std::optional<Outcome> last = Decode(last_.load());
    if (last == Outcome::Failed || last == Outcome::FileFailed) return ImageState::Failed;
    if (last == Outcome::NotSmaller && !isCompressed_.load()) return ImageState::Larger;
    return isCompressed_.load() ? ImageState::Compressed : ImageState::Idle;
}

FailureReason TaskImage::LastFailure() const {
    switch (State()) {
        case ImageState::Failed: return lastReason_.load();
        case ImageState::Larger: return FailureReason::NotSmaller;
        default: return FailureReason::None;
    }
}

}  // namespace task
