#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/img/compress.hpp"
#include "app/img/format.hpp"
#include "app/img/png_meta.hpp"
#include "app/img/thumbnail.hpp"
#include "app/img/verify.hpp"
#include "app/task/cache_layout.hpp"
#include "app/task/content_store.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/fd.hpp"
#include "app/util/log.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

std::atomic<std::int64_t> identifierCounter{0};

const util::Logger& ImageLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

util::Result<std::vector<std::uint8_t>> ReadWhole(const std::string& path) {
    const util::Result<util::Fd> file = util::sys::Open(path, O_RDONLY);
    if (!file) return file.Error();
    struct stat status{};
    if (::fstat(file->Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    const ssize_t got = util::ReadAt(file->Get(), {reinterpret_cast<char*>(bytes.data()), bytes.size()}, 0);
    if (got < 0) return util::Error::FromErrno("read", path, errno);
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// Runs the tools for the format on the working copy at path, each within its limit for the picture.
util::Error RunTools(const img::ToolRunner& tools, img::ImageFormat format, const std::string& path,
                     img::ImageSize picture) {
    const img::TimeLimits limits = tools.TimeLimitsFor(picture);
    if (format == img::ImageFormat::Jpg) return tools.Cjpeg(path, limits.cjpeg).Error();
    const auto original = ReadWhole(path);
    if (!original) return original.Error();
    const bool hasColourProfile = img::PNGExistColorProfile(*original);
    if (util::Error error = tools.Pngquant(path, limits.pngquant).Error()) return error;
    // advpng drops every ancillary chunk but the owner's text, time and Exif;
    // advdef keeps the colour information too.
    return hasColourProfile ? tools.Advdef(path, limits.advdef).Error() : tools.Advpng(path, limits.advpng).Error();
}

// A step in the cache that failed: a full disk, or a cache that cannot be used.
FailureReason CacheReason(const util::Error& error) {
    const int code = error.Code().value();
    return code == ENOSPC || code == EDQUOT ? FailureReason::NoSpace : FailureReason::CacheUnusable;
}

// A step that writes in the image's folder and failed.
FailureReason FolderReason(const util::Error& error, FailureReason fallback = FailureReason::FolderNotWritable) {
    switch (error.Code().value()) {
        case ENOSPC:
        case EDQUOT:
            return FailureReason::NoSpace;
        case EACCES:
        case EROFS:
            return FailureReason::FolderNotWritable;
        case ENOENT:
            return FailureReason::Missing;
        default:
            return fallback;
    }
}

// The file is no longer the one that was compressed, or no longer there.
FailureReason ChangeReason(const util::Error& error) {
    return error.Code().value() == ENOENT ? FailureReason::Missing : FailureReason::ChangedWhileCompressing;
}

FailureReason OwnershipReason(Ownership owner) {
    return owner == Ownership::GroupNotKept ? FailureReason::OwnedByAnotherGroup
                                            : FailureReason::OwnedByAnotherAccount;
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
    image->cache_ = recalled.cache;
    image->becomeCompressed(recalled.originalPath, recalled.original, recalled.result);
    image->CompressedSize.store(compressedSize);
    image->last_.store(LastCompression::Compressed);
    return image;
}

std::optional<RecalledCompression> RecallCompression(const CacheLayout& cache, const std::string& path,
                                                     std::int64_t size) {
    const ContentStore store(cache);
    // One status call for a file of a size no result of ours has: no hashing.
    if (!store.MayBeResult(size)) return std::nullopt;
    const util::Result<util::Fd> file = util::sys::Open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    const util::Result<FileSum> sum = SumOpenFile(file->Get(), path);
    if (!sum) return std::nullopt;
    const ResultRecall recalled = store.Recall(*sum, path);
    if (recalled.kind == ResultRecall::Kind::Accepted) {
        return RecalledCompression{recalled.original.size, {}, recalled.original, *sum, &cache};
    }
    if (recalled.kind != ResultRecall::Kind::Result) return std::nullopt;
    const util::Result<std::string> kept = store.OriginalPath(recalled.original);
    if (!kept) {
        ImageLog().Warning("{}: {}", path, kept.Error().Text());
        return std::nullopt;
    }
    // Known at this path from now on: its original stays while this file may need it.
    if (!store.NotePath(*sum, recalled.original, path, img::ToolSettings())) return std::nullopt;
    return RecalledCompression{recalled.original.size, *kept, recalled.original, *sum, &cache};
}

std::vector<FileSum> LetGo(const Released& released) {
    if (released.cache == nullptr || released.originals.empty()) return {};
    const util::Result<std::vector<FileSum>> dropped = ContentStore(*released.cache).DropUnneededOriginals(released.originals);
    if (!dropped) {
        ImageLog().Warning("{}", dropped.Error().Text());
        return {};
    }
    return *dropped;
}

void TaskImage::becomeCompressed(std::string originalPath, const FileSum& original, const FileSum& result) {
    backupPath_ = std::move(originalPath);
    originalSum_ = original;
    resultSum_ = result;
    originalLetGo_.store(backupPath_.empty());
    isCompressed_.store(true);
}

std::string TaskImage::OriginalImagePath() const {
    // Without its original, the file itself is all there is to show.
    return isCompressed_.load() && !backupPath_.empty() ? backupPath_ : Path;
}

std::string TaskImage::CompressedImagePath() const { return isCompressed_.load() ? Path : std::string(); }

bool TaskImage::becomeOriginal(std::int64_t size) {
    const bool changed = isCompressed_.load() || OriginalSize.load() != size || last_.load() != LastCompression::None;
    isCompressed_.store(false);
    originalLetGo_.store(false);
    backupPath_.clear();
    CompressedSize.store(0);
    OriginalSize.store(size);
    lastReason_.store(FailureReason::None);
    last_.store(LastCompression::None);
    thumbnailPath_.clear();
    return changed;
}

bool TaskImage::LookAgain(const CacheLayout& cache, bool waitForOthers) {
    std::optional<util::Result<util::Fd>> held;
    if (waitForOthers) {
        if (util::Result<FileLocation> where = locate()) held.emplace(openLocked(*where));
    }
    struct stat status{};
    const int looked =
        registered_.kind == PathKind::File ? ::lstat(Path.c_str(), &status) : ::stat(Path.c_str(), &status);
    // Gone, or no longer a plain file: left for a compression or a restore to refuse.
    if (looked != 0 || !S_ISREG(status.st_mode)) return false;
    const FileIdentity now = IdentityOf(status);
    const ContentStore store(cache);
    if (known_ == now) return waitForOthers && keptCompressedElsewhere(store);
    const bool firstLook = !known_;
    known_ = now;
    const auto size = static_cast<std::int64_t>(status.st_size);
    if (!isCompressed_.load() && !store.MayBeResult(size)) {
        // No result of ours has this size: an original, no hashing needed.
        // Seen for the first time at the size it was included with, it is
        // the file that was included.
        if (firstLook && size == OriginalSize.load()) return false;
        return becomeOriginal(size);
    }
    const int flags = O_RDONLY | O_NONBLOCK | (registered_.kind == PathKind::File ? O_NOFOLLOW : 0);
    const util::Result<util::Fd> file = util::sys::Open(Path, flags);
    if (!file) return false;
    const util::Result<FileSum> sum = SumOpenFile(file->Get(), Path);
    if (!sum) return false;
    if (isCompressed_.load() && *sum == resultSum_) return waitForOthers && keptCompressedElsewhere(store);
    const ResultRecall recalled = store.Recall(*sum, Path);
    std::optional<std::string> kept;
    if (recalled.kind == ResultRecall::Kind::Accepted) {
        kept.emplace();  // kept compressed elsewhere: no original to show
    } else if (recalled.kind == ResultRecall::Kind::Result) {
        // Known at this path, as an include would note it: its original
        // stays while this file may need it.
        if (util::Result<std::string> original = store.OriginalPath(recalled.original);
            original && store.NotePath(*sum, recalled.original, Path, img::ToolSettings())) {
            kept = std::move(original).Value();
        }
    }
    if (kept) {
        ImageLog().Info("{}: compressed elsewhere", Path);
        cache_ = &cache;
        becomeCompressed(std::move(*kept), recalled.original, *sum);
        CompressedSize.store(sum->size);
        OriginalSize.store(recalled.original.size);
        lastReason_.store(FailureReason::None);
        last_.store(LastCompression::Compressed);
        thumbnailPath_.clear();
        return true;
    }
    if (isCompressed_.load()) {
        ImageLog().Info("{}: {} elsewhere", Path, *sum == originalSum_ ? "restored" : "changed");
    } else if (firstLook && size == OriginalSize.load()) {
        return false;
    }
    return becomeOriginal(size);
}

bool TaskImage::keptCompressedElsewhere(const ContentStore& store) {
    if (!isCompressed_.load() || originalLetGo_.load()) return false;
    if (store.Recall(resultSum_, Path).kind != ResultRecall::Kind::Accepted) return false;
    ImageLog().Info("{}: kept compressed elsewhere", Path);
    backupPath_.clear();
    originalLetGo_.store(true);
    return true;
}

util::Result<std::string> TaskImage::ThumbnailImagePath(const CacheLayout& cache) {
    // Made again when a prune of the cache took it.
    struct stat there{};
    if (!thumbnailPath_.empty() && ::lstat(thumbnailPath_.c_str(), &there) == 0) return thumbnailPath_;
    thumbnailPath_.clear();
    const ContentStore store(cache);
    // Named by the bytes it shows: a thumbnail of the same picture made
    // before, at any path, is taken as it is, cheaper than decoding again.
    const std::string sourcePath = OriginalImagePath();
    const util::Result<util::Fd> source = util::sys::Open(sourcePath, O_RDONLY | O_NONBLOCK);
    if (!source) return source.Error();
    const util::Result<FileSum> sourceSum = SumOpenFile(source->Get(), sourcePath);
    if (!sourceSum) return sourceSum.Error();
    const util::Result<std::string> path = store.ThumbnailPath(*sourceSum);
    if (!path) return path.Error();
    struct stat made{};
    if (::lstat(path->c_str(), &made) == 0 && S_ISREG(made.st_mode)) {
        thumbnailPath_ = *path;
        return thumbnailPath_;
    }
    const util::Result<img::Image> thumbnail = img::MakeThumbnail(sourcePath);
    if (!thumbnail) return thumbnail.Error();
    const util::Result<std::vector<std::uint8_t>> png = img::PNGImageToBytes(*thumbnail);
    if (!png) return png.Error();
    // Made beside its place and renamed there whole: a thumbnail is either
    // there complete or not at all, whatever stops the service meanwhile.
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (util::Error error = store.KeepThumbnail(*sourceSum, bytes)) return error;
    thumbnailPath_ = *path;
    return thumbnailPath_;
}

util::Result<FileLocation> TaskImage::locate() const {
    struct stat status{};
    if (registered_.kind == PathKind::File) {
        if (::lstat(Path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return util::Error(Path + ": is a symbolic link now, not the file that was included");
        }
    } else if (::stat(Path.c_str(), &status) == 0 &&
               (static_cast<std::uint64_t>(status.st_dev) != registered_.device ||
                static_cast<std::uint64_t>(status.st_ino) != registered_.inode)) {
        return util::Error(Path + ": the link names another file than when it was included");
    }
    return LocateFile(Path);
}

void TaskImage::replaced(const FileLocation& where) {
    struct stat status{};
    if (::fstatat(where.folder.Get(), where.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    registered_.device = static_cast<std::uint64_t>(status.st_dev);
    registered_.inode = static_cast<std::uint64_t>(status.st_ino);
    known_ = IdentityOf(status);
}

util::Result<util::Fd> TaskImage::openLocked(const FileLocation& where) const {
    // A few rounds at most: each means another velk replaced the file while
    // we waited for it.
    for (int round = 0; round < 8; ++round) {
        // Non-blocking: a named pipe put in the image's place must not hold
        // the compression up.
        util::Result<util::Fd> opened =
            util::sys::OpenAt(where.folder.Get(), where.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Path);
        if (!opened) return opened;
        struct stat status{};
        if (::fstat(opened->Get(), &status) != 0) return util::Error::FromErrno("stat", Path, errno);
        // Only a regular file can be locked without side effects (a device
        // or a pipe is refused by the format check after).
        if (!S_ISREG(status.st_mode)) return opened;
        // Another velk (the service and the command on one folder) compresses
        // the same file only after this one is done with it, and then finds
        // our result.
        while (::flock(opened->Get(), LOCK_EX) != 0) {
            if (errno != EINTR) return util::Error::FromErrno("lock", Path, errno);
        }
        struct stat named{};
        if (::fstatat(where.folder.Get(), where.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == status.st_dev && named.st_ino == status.st_ino) {
            return opened;
        }
    }
    return util::Error(Path + ": keeps being replaced");
}

util::Error TaskImage::unchangedSince(const FileLocation& where, const struct stat& before) const {
    struct stat now{};
    if (::fstatat(where.folder.Get(), where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error::FromErrno("stat", Path, errno);
    }
    if (IdentityOf(now) != IdentityOf(before)) return util::Error(Path + ": changed while it was compressed");
    return util::Error();
}

CompressResult TaskImage::Compress(const CacheLayout& cache, const img::ToolRunner& tools) {
    const std::scoped_lock lock(*this);
    // A result restored elsewhere is an original to compress again.
    (void)LookAgain(cache);
    if (isCompressed_.load()) return CompressOutcome::AlreadyCompressed;
    const ContentStore store(cache);
    return compress(store, tools);
}

CompressResult TaskImage::compress(const ContentStore& store, const img::ToolRunner& tools) {
    const util::Result<FileLocation> where = locate();
    if (!where) return {ReasonOfFileError(where.Error(), FailureReason::Replaced), where.Error()};
    // Opened once and used for everything that reads the original, so that
    // all of it sees one file.
    const util::Result<util::Fd> original = openLocked(*where);
    if (!original) {
        (void)img::UnopenedFileFormat(original.Error().Text());
        const int code = original.Error().Code().value();
        if (code == ELOOP) return {FailureReason::Replaced, original.Error()};
        if (code == 0) return {FailureReason::ChangedWhileCompressing, original.Error()};
        return {ReasonOfFileError(original.Error(), FailureReason::Unreadable), original.Error()};
    }
    struct stat before{};
    if (::fstat(original->Get(), &before) != 0) {
        const util::Error error = util::Error::FromErrno("stat", Path, errno);
        return {ReasonOfFileError(error, FailureReason::Unreadable), error};
    }
    if (S_ISREG(before.st_mode) && before.st_size == 0) return {FailureReason::Empty, util::Error(Path + ": empty")};
    const img::ImageFormat format = img::DetectOpenFileFormat(original->Get());
    if (format != img::ImageFormat::Png && format != img::ImageFormat::Jpg) {
        return {FailureReason::NotAnImage,
                util::Error(fmt::format("not supported format: {}", img::FormatName(format)))};
    }
    // What the replacement could not give back is never begun: a file its
    // owner made read-only stays so, and so does the owner.
    if ((before.st_mode & S_IWUSR) == 0) return {FailureReason::ReadOnly, util::Error(Path + ": read-only")};
    if (::faccessat(where->folder.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return {FailureReason::FolderNotWritable, util::Error::FromErrno("write in", where->folderPath, errno)};
    }
    const util::Result<img::ImageSize> picture = img::ReadImageSize(original->Get(), format);
    if (!picture) return {FailureReason::Damaged, util::Error(fmt::format("{}: {}", Path, picture.Error().Text()))};
    // A failure of the tools or of their result says the image is damaged
    // when the original itself does not decode whole.
    const auto toolFailure = [&](util::Error error) -> CompressResult {
        if (util::Error damage = img::VerifyImage(original->Get(), format, *picture)) {
            return {FailureReason::Damaged, util::Error(fmt::format("{}: {}", Path, damage.Text()))};
        }
        return {FailureReason::ToolFailed, std::move(error)};
    };

    const util::Result<FileSum> originalSum = SumOpenFile(original->Get(), Path);
    if (!originalSum) return {ReasonOfFileError(originalSum.Error(), FailureReason::Unreadable), originalSum.Error()};
    // One of our results already, wherever it was compressed: compressing it
    // again would only make it worse, and its original is kept.
    if (store.MayBeResult(originalSum->size)) {
        const ResultRecall recalled = store.Recall(*originalSum, Path);
        if (recalled.kind == ResultRecall::Kind::RecordDamaged) {
            return {FailureReason::RecordDamaged,
                    util::Error(Path + ": one of our results, but its record is damaged: not compressed again")};
        }
        if (recalled.kind == ResultRecall::Kind::Accepted) {
            cache_ = &store.Layout();
            becomeCompressed({}, recalled.original, *originalSum);
            CompressedSize.store(originalSum->size);
            return CompressOutcome::AlreadyCompressed;
        }
        if (recalled.kind == ResultRecall::Kind::Result) {
            const util::Result<std::string> kept = store.OriginalPath(recalled.original);
            if (!kept) {
                return {FailureReason::RecordDamaged,
                        util::Error(fmt::format("{}: one of our results, but {}", Path, kept.Error().Text()))};
            }
            if (!store.NotePath(*originalSum, recalled.original, Path, img::ToolSettings())) {
                return {FailureReason::RecordDamaged,
                        util::Error(fmt::format(
                            "{}: one of our results, its original let go meanwhile: not compressed again", Path))};
            }
            cache_ = &store.Layout();
            becomeCompressed(*kept, recalled.original, *originalSum);
            CompressedSize.store(originalSum->size);
            return CompressOutcome::AlreadyCompressed;
        }
    }
    // The same bytes and the same tools can only come out the same.
    if (store.KnownNotSmaller(*originalSum, img::ToolSettings())) return CompressOutcome::NotSmaller;
    // A cache that cannot keep the original is found out before the tools run.
    if (util::Error error = store.Ready()) return {CacheReason(error), error};

    // The tools work on a copy in the cache's private work folder: nobody
    // else can put a link or a file of theirs in its place there, and the
    // user's folder sees only our final rename.
    const util::Result<CacheFolder> workFolder = store.Layout().OpenFolder("work");
    if (!workFolder) return {CacheReason(workFolder.Error()), workFolder.Error()};
    const FileLocation workPlace{util::Fd(::fcntl(workFolder->fd.Get(), F_DUPFD_CLOEXEC, 0)), workFolder->path, ""};
    util::Result<SiblingTempFile> work = SiblingTempFile::CreateIn(workPlace);
    if (!work) return {CacheReason(work.Error()), work.Error()};
    // Whether a file of ours can have the image's owner and group, tried on
    // the working copy: the result must have them or not replace the image.
    if (const Ownership owner = work->TakeOwnerOf(before); owner != Ownership::Kept) {
        return {OwnershipReason(owner), util::Error(fmt::format("{}: owned by uid {}, gid {}: cannot be kept", Path,
                                                                before.st_uid, before.st_gid))};
    }
    if (util::Error error = work->CopyFrom(original->Get(), Path)) return {CacheReason(error), error};
    if (util::Error error = RunTools(tools, format, work->Path(), *picture)) {
        work->RemoveToolLeftovers();
        if (error.Code() == std::errc::timed_out) return {FailureReason::ToolTimedOut, error};
        if (error.Code() == std::errc::operation_canceled) return {FailureReason::Stopped, error};
        return toolFailure(error);
    }

    const util::Result<util::Fd> result = work->Open();
    if (!result) {
        return toolFailure(util::Error::FromErrno("stat", work->Path(), result.Error().Code().value()));
    }
    struct stat made{};
    if (::fstat(result->Get(), &made) != 0) return toolFailure(util::Error::FromErrno("stat", work->Path(), errno));
    CompressedSize.store(static_cast<std::int64_t>(made.st_size));
    // Smaller than the file was when it was included, and than the bytes that
    // were actually compressed, which may have changed since.
    if (made.st_size >= OriginalSize || made.st_size >= before.st_size) {
        // Only saves running the tools next time: a verdict that fails to
        // be written costs nothing else.
        if (util::Error error = store.RememberNotSmaller(*originalSum, img::ToolSettings())) {
            ImageLog().Warning("{}", error.Text());
        }
        return CompressOutcome::NotSmaller;
    }
    // A tool that says it succeeded may still have left a broken or foreign file.
    if (util::Error error = img::VerifyResult(original->Get(), result->Get(), format, *picture)) {
        return toolFailure(util::Error(fmt::format("compressed file is no good: {}", error.Text())));
    }
    const util::Result<FileSum> resultSum = SumOpenFile(result->Get(), work->Path());
    if (!resultSum) return {CacheReason(resultSum.Error()), resultSum.Error()};
    // An edit made while the tools ran wins over their result.
    if (util::Error error = unchangedSince(*where, before)) return {ChangeReason(error), error};

    // Into the user's folder through a file we create there ourselves
    // (O_EXCL, no link followed) and write through its descriptor only,
    // with the image's owner and group or not at all.
    util::Result<SiblingTempFile> copy = SiblingTempFile::CreateIn(*where);
    if (!copy) return {FolderReason(copy.Error()), copy.Error()};
    if (const Ownership owner = copy->TakeOwnerOf(before); owner != Ownership::Kept) {
        return {OwnershipReason(owner), util::Error(fmt::format("{}: owned by uid {}, gid {}: cannot be kept", Path,
                                                                before.st_uid, before.st_gid))};
    }
    if (util::Error error = copy->CopyFrom(result->Get(), work->Path())) return {FolderReason(error), error};

    // The original is kept, and the result known as ours, before the image
    // becomes the result: a result on disk always leads back to its original.
    // Shared with other keepings, exclusive of letting originals go: the
    // original kept is named by its record before anyone looks for originals
    // that nothing needs.
    const util::Result<OriginalsLock> keeping = store.LockOriginals(FolderLock::Mode::Shared);
    if (!keeping) return {CacheReason(keeping.Error()), keeping.Error()};
    const util::Result<std::string> kept = store.KeepOriginal(original->Get(), *originalSum, Path);
    if (!kept) return {CacheReason(kept.Error()), kept.Error()};
    if (util::Error error = store.RememberResult(*resultSum, *originalSum, Path, img::ToolSettings())) {
        return {CacheReason(error), error};
    }
    if (util::Error error = unchangedSince(*where, before)) return {ChangeReason(error), error};
    if (util::Error error = copy->CommitOver(*where, before)) {
        return {FolderReason(error, FailureReason::ChangedWhileCompressing), error};
    }
    replaced(*where);
    cache_ = &store.Layout();
    becomeCompressed(*kept, *originalSum, *resultSum);
    return CompressOutcome::Compressed;
}

util::Error TaskImage::holdsResult(const FileLocation& where) const {
    const util::Result<util::Fd> current =
        util::sys::OpenAt(where.folder.Get(), where.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Path);
    if (!current) return current.Error();
    struct stat status{};
    if (::fstat(current->Get(), &status) != 0) return util::Error::FromErrno("stat", Path, errno);
    if (!S_ISREG(status.st_mode)) return util::Error(Path + ": not a regular file");
    const util::Result<FileSum> now = SumOpenFile(current->Get(), Path);
    if (!now) return now.Error();
    if (*now != resultSum_) return util::Error("changed since it was compressed");
    return util::Error();
}

util::Error TaskImage::Restore(Released* released) {
    const std::scoped_lock lock(*this);
    return restore(released);
}

util::Error TaskImage::Restore(const CacheLayout& cache, Released* released) {
    const std::scoped_lock lock(*this);
    // Restored or compressed by another velk meanwhile: the file as it is now decides.
    (void)LookAgain(cache);
    return restore(released);
}

util::Error TaskImage::restore(Released* released) {
    if (!isCompressed_.load()) return util::Error("not compressed");
    if (backupPath_.empty()) return util::Error(std::string{kOriginalLetGo});
    const util::Result<FileLocation> where = locate();
    if (!where) return where.Error();
    const util::Result<util::Fd> current =
        util::sys::OpenAt(where->folder.Get(), where->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Path);
    if (!current) return current.Error();
    struct stat like{};
    if (::fstat(current->Get(), &like) != 0) return util::Error::FromErrno("stat", Path, errno);
    if (!S_ISREG(like.st_mode)) return util::Error(Path + ": not a regular file");
    // Only our result gives way to the original: a picture saved over it
    // since is the user's, and nowhere else.
    const util::Result<FileSum> now = SumOpenFile(current->Get(), Path);
    if (!now) return now.Error();
    if (*now != resultSum_) return util::Error("changed since it was compressed");
    const util::Result<util::Fd> from = util::sys::Open(backupPath_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!from) return from.Error();
    // Never put back anything but the original's own bytes.
    const util::Result<FileSum> keptSum = SumOpenFile(from->Get(), backupPath_);
    if (!keptSum) return keptSum.Error();
    if (*keptSum != originalSum_) return util::Error(backupPath_ + ": the kept original is damaged");
    util::Result<SiblingTempFile> copy = SiblingTempFile::CreateIn(*where);
    if (!copy) return copy.Error();
    // The file keeps its owner and group, or stays the result.
    if (const Ownership owner = copy->TakeOwnerOf(like); owner != Ownership::Kept) {
        return util::Error(std::string(ReasonMessage(OwnershipReason(owner))));
    }
    if (util::Error error = copy->CopyFrom(from->Get(), backupPath_)) return error;
    struct stat still{};
    if (::fstatat(where->folder.Get(), where->name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 ||
        IdentityOf(still) != IdentityOf(like)) {
        return util::Error("changed since it was compressed");
    }
    if (util::Error error = copy->CommitOver(*where, like)) return error;
    replaced(*where);
    isCompressed_.store(false);
    CompressedSize.store(0);
    last_.store(LastCompression::None);
    lastReason_.store(FailureReason::None);
    forgetResult(*where, released);
    return util::Error();
}

void TaskImage::forgetResult(const FileLocation& where, Released* released) {
    if (cache_ == nullptr) return;
    // The backup goes only when the file is seen to be the original again:
    // the file there now is read back, not taken on trust.
    const util::Result<util::Fd> back =
        util::sys::OpenAt(where.folder.Get(), where.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Path);
    const util::Result<FileSum> backSum = back ? SumOpenFile(back->Get(), Path) : util::Result<FileSum>(back.Error());
    if (!backSum || *backSum != originalSum_) {
        ImageLog().Warning("{}: not the original after its restore; its backup stays", Path);
        return;
    }
    const ContentStore store(*cache_);
    if (util::Error error = store.ReleaseResult(resultSum_, originalSum_, Path)) {
        ImageLog().Warning("{}", error.Text());
        return;
    }
    backupPath_.clear();
    Released own{cache_, {}};
    Released& into = released != nullptr ? *released : own;
    into.cache = cache_;
    into.originals.push_back(originalSum_);
    if (released == nullptr) (void)LetGo(own);
}

util::Error TaskImage::KeepCompressed(Released* released) {
    const std::scoped_lock lock(*this);
    if (!isCompressed_.load()) return util::Error("not compressed");
    if (backupPath_.empty()) return util::Error("already kept compressed");
    if (cache_ == nullptr) return util::Error("not compressed");
    const util::Result<FileLocation> where = locate();
    if (!where) return where.Error();
    // The bytes accepted are the ones the user sees: a file changed since is not ours to judge.
    if (util::Error error = holdsResult(*where)) return error;
    const ContentStore store(*cache_);
    if (util::Error error = store.AcceptResult(resultSum_, originalSum_, Path)) return error;
    backupPath_.clear();
    originalLetGo_.store(true);
    Released own{cache_, {}};
    Released& into = released != nullptr ? *released : own;
    into.cache = cache_;
    into.originals.push_back(originalSum_);
    if (released == nullptr) (void)LetGo(own);
    return util::Error();
}

std::string_view StateName(ImageState state) {
    switch (state) {
        case ImageState::Idle:
            return "idle";
        case ImageState::Waiting:
            return "waiting";
        case ImageState::Compressing:
            return "compressing";
        case ImageState::Compressed:
            return "compressed";
        case ImageState::Larger:
            return "larger";
        case ImageState::Failed:
            return "failed";
    }
    return "idle";
}

void TaskImage::NoteCompressionEnds(LastCompression outcome, FailureReason reason) {
    // The outcome first: a reader who sees the compression over sees how it ended.
    lastReason_.store(reason);
    last_.store(outcome);
    running_.fetch_sub(1);
}

ImageState TaskImage::State() const {
    // Waiting is read first: the queue marks a compression started before it
    // clears that flag, so a reader who finds it cleared also finds the
    // compression, under way or ended with its outcome.
    const bool queued = queued_.load();
    if (running_.load() > 0) return ImageState::Compressing;
    if (queued) return ImageState::Waiting;
    switch (last_.load()) {
        case LastCompression::Failed:
        case LastCompression::FileFailed:
            return ImageState::Failed;
        case LastCompression::Larger:
            return isCompressed_.load() ? ImageState::Compressed : ImageState::Larger;
        case LastCompression::None:
        case LastCompression::Compressed:
            break;
    }
    return isCompressed_.load() ? ImageState::Compressed : ImageState::Idle;
}

std::string_view TaskImage::FailureWord() const {
    if (State() != ImageState::Failed) return {};
    return last_.load() == LastCompression::FileFailed ? "COMPRESS_FILE_FAILED" : "COMPRESS_FAILED";
}

FailureReason TaskImage::LastFailure() const {
    switch (State()) {
        case ImageState::Failed:
            return lastReason_.load();
        case ImageState::Larger:
            return FailureReason::NotSmaller;
        default:
            return FailureReason::None;
    }
}

}  // namespace task
