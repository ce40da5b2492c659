/*
 * Makes image records and switches them between original and compressed result; compressing and
 * restoring are handed to job objects that live for one call. A record starts as an original or,
 * from a recalled compression, as a result, and becomeResult and becomeRestored move it between
 * the two. Those switches, the backup and the file checks need the image's lock, while State,
 * LastFailure and Facts are read without it. Such readers see the atomics one at a time, so the
 * order of the stores and loads matters.
 */
#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "app/task/compression_job.hpp"
#include "app/task/restore_job.hpp"
#include "app/util/fd.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

std::atomic<std::int64_t> identifierCounter{0};

}  // namespace

// "0" passes, but "07" is stopped by the leading zero, "12a" because parsing ends before the text
// does, and a number beyond 64 bits by the error from_chars reports.
std::optional<std::uint64_t> TaskImage::NumberOf(std::string_view identifier) {
    if (identifier.empty() || (identifier.size() > 1 && identifier.front() == '0')) return std::nullopt;
    std::uint64_t number = 0;
    const char* end = identifier.data() + identifier.size();
    const auto [stop, error] = std::from_chars(identifier.data(), end, number);
    if (error != std::errc() || stop != end) return std::nullopt;
    return number;
}

namespace {

std::uint64_t NumberNamed(std::string_view id) {
    const std::optional<std::uint64_t> number = TaskImage::NumberOf(id);
    if (!number) throw std::invalid_argument("an image's identifier is a number: " + std::string(id));
    return *number;
}

}  // namespace

// Number is parsed from ID, since id has been moved from by then; this relies on ID being declared
// before Number in the class.
TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize, RegisteredFile registered)
    : ID(std::move(id)),
      Number(NumberNamed(ID)),
      Path(std::move(path)),
      OriginalSize(originalSize),
      registered_(registered) {}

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
    // Without a settings key the facts stay wholly empty, so even recalled.done is not shown.
    if (!recalled.settings.empty()) {
        const img::CompressionSettings settings = img::SettingsOfKey(recalled.settings);
        image->noteFacts({std::string(img::ProfileName(settings.profile)), recalled.done, recalled.settings});
    }
    // Replaces the size of the recalled result, which becomeResult has just stored, with the
    // caller's.
    image->CompressedSize.store(compressedSize);
    image->last_.store(TaskImage::Encode(Outcome::Compressed));
    return image;
}

std::vector<FileSum> LetGo(const Released& released) {
    if (released.cache == nullptr) return {};
    return released.cache->LetGo(released.originals);
}

// isCompressed_ is stored last, so a reader without the lock who sees it true also finds the size
// and the let-go flag set.
void TaskImage::becomeResult(const Cache* cache, std::string originalPath, const FileSum& original,
                             const FileSum& result) {
    backup_ = ImageBackup{cache, std::move(originalPath), original, result};
    CompressedSize.store(result.size);
    originalLetGo_.store(backup_.path.empty());
    isCompressed_.store(true);
}

// backup_ keeps its old values; they no longer count because its readers here check isCompressed_
// first. Clearing last_ brings State() back to idle.
void TaskImage::becomeRestored() {
    noteFacts({});
    isCompressed_.store(false);
    CompressedSize.store(0);
    last_.store(Encode(std::nullopt));
    lastReason_.store(FailureReason::None);
}

// Images that share one Released must share a cache too: each call overwrites into.cache, and
// LetGo uses that one cache for all the originals gathered.
void TaskImage::release(Released* released) {
    Released own{backup_.cache, {}};
    Released& into = released != nullptr ? *released : own;
    into.cache = backup_.cache;
    into.originals.push_back(backup_.original);
    if (released == nullptr) (void)LetGo(own);
}

std::string TaskImage::OriginalImagePath() const {
    // Without its original, the file itself is all there is to show.
    return isCompressed_.load() && !backup_.path.empty() ? backup_.path : Path;
}

std::string TaskImage::CompressedImagePath() const { return isCompressed_.load() ? Path : std::string(); }

// For a file only a link in its place is refused; its inode is not compared, so another regular
// file under the same name passes. For a link, the file it leads to must still have the registered
// device and inode. When the status call itself fails, the decision is left to LocateFile.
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

// A rename puts a new inode under the name, so without this update the next locate() would refuse
// a link as naming another file. If the status cannot be read, the record stays as it was.
void TaskImage::replaced(const FileLocation& where) {
    struct stat status {};
    if (::fstatat(where.folder.Get(), where.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    registered_.device = static_cast<std::uint64_t>(status.st_dev);
    registered_.inode = static_cast<std::uint64_t>(status.st_ino);
    known_ = IdentityOf(status);
}

CompressionReport TaskImage::Compress(const Cache& cache, const img::ToolRunner& tools,
                                      const img::CompressionSettings& settings) {
    return CompressionJob(*this, cache, tools, settings).Run();
}

ResultFacts TaskImage::Facts() const {
    const util::MutexLock lock(factsMutex_);
    return facts_;
}

// May be called with the image's lock held, so the order is mutex_ first, then factsMutex_; never
// take the image's lock while holding this one.
void TaskImage::noteFacts(ResultFacts facts) {
    const util::MutexLock lock(factsMutex_);
    facts_ = std::move(facts);
}

util::Error TaskImage::Restore(Released* released) { return RestoreJob(*this).Run(released); }

util::Error TaskImage::Restore(const Cache& cache, Released* released) {
    // Restored or compressed by another velk meanwhile: the file as it is now decides.
    return RestoreJob(*this, &cache).Run(released);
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
    // A failure shows even on an image that is still compressed from before. NotSmaller shows as
    // Larger only on an original: a compressed image whose later attempt gained nothing stays
    // Compressed.
    const std::optional<Outcome> last = Decode(last_.load());
    if (last == Outcome::Failed || last == Outcome::FileFailed) return ImageState::Failed;
    if (last == Outcome::NotSmaller && !isCompressed_.load()) return ImageState::Larger;
    return isCompressed_.load() ? ImageState::Compressed : ImageState::Idle;
}

// Goes through State(), so the reason of an earlier failure is not told while a new compression
// waits or runs.
FailureReason TaskImage::LastFailure() const {
    switch (State()) {
        case ImageState::Failed: return lastReason_.load();
        case ImageState::Larger: return FailureReason::NotSmaller;
        default: return FailureReason::None;
    }
}

}  // namespace task
