#include "app/task/compression_job.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "app/img/png_palette.hpp"
#include "app/task/file_follow.hpp"
#include "app/task/set_aside.hpp"
#include "app/util/log.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

const util::Logger& JobLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

util::Result<std::vector<std::uint8_t>> ReadWhole(const std::string& path) {
    const util::Result<util::Fd> file = util::sys::Open(path, O_RDONLY);
    if (!file) return file.Error();
    struct stat status {};
    if (::fstat(file->Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    const ssize_t got = util::ReadAt(file->Get(), {reinterpret_cast<char*>(bytes.data()), bytes.size()}, 0);
    if (got < 0) return util::Error::FromErrno("read", path, errno);
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// Runs the tools for the format on the working copy at path, each within its limit for the picture.
util::Error RunTools(const img::ToolRunner& tools, img::ImageFormat format, const std::string& path,
                     img::ImageSize picture, const img::CompressionSettings& settings) {
    const img::TimeLimits limits = tools.TimeLimitsFor(picture);
    if (format == img::ImageFormat::Jpg) return tools.Cjpeg(path, limits.cjpeg, settings).Error();
    const auto original = ReadWhole(path);
    if (!original) return original.Error();
    return tools.CompressPng(path, *original, limits, settings, picture);
}

// A step in the cache that failed: a full disk, or a cache that cannot be used.
CompressionReport CacheFailure(util::Error error) {
    const int code = error.Code().value();
    const bool full = code == ENOSPC || code == EDQUOT;
    return FailedBecause(full ? FailureReason::NoSpace : FailureReason::CacheUnusable, std::move(error));
}

// A step that writes in the image's folder and failed.
CompressionReport FolderFailure(util::Error error, FailureReason fallback = FailureReason::FolderNotWritable) {
    switch (error.Code().value()) {
        case ENOSPC:
        case EDQUOT: return FailedBecause(FailureReason::NoSpace, std::move(error));
        case EACCES:
        case EROFS: return FailedBecause(FailureReason::FolderNotWritable, std::move(error));
        case ENOENT: return FailedBecause(FailureReason::Missing, std::move(error));
        default: return FailedBecause(fallback, std::move(error));
    }
}

// The file is no longer the one that was compressed, or no longer there.
CompressionReport ChangeFailure(util::Error error) {
    const bool gone = error.Code().value() == ENOENT;
    return FailedBecause(gone ? FailureReason::Missing : FailureReason::ChangedWhileCompressing, std::move(error));
}

// A file the original cannot be read from.
CompressionReport ReadFailure(util::Error error) {
    const FailureReason reason = ReasonOfFileError(error, FailureReason::Unreadable);
    return FailedBecause(reason, std::move(error));
}

// How a job that did not fail ended.
CompressionReport Ended(Outcome outcome) {
    return {outcome, outcome == Outcome::NotSmaller ? FailureReason::NotSmaller : FailureReason::None};
}

}  // namespace

FailureReason OwnershipReason(Ownership owner) {
    return owner == Ownership::GroupNotKept ? FailureReason::OwnedByAnotherGroup : FailureReason::OwnedByAnotherAccount;
}

util::Result<util::Fd> OpenLocked(const FileLocation& where, const std::string& shownPath) {
    // A few rounds at most: each means another velk replaced the file while
    // we waited for it.
    for (int round = 0; round < 8; ++round) {
        // Non-blocking: a named pipe put in the image's place must not hold
        // the compression up.
        util::Result<util::Fd> opened =
            util::sys::OpenAt(where.folder.Get(), where.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, shownPath);
        if (!opened) return opened;
        struct stat status {};
        if (::fstat(opened->Get(), &status) != 0) return util::Error::FromErrno("stat", shownPath, errno);
        // Only a regular file can be locked without side effects (a device
        // or a pipe is refused by the format check after).
        if (!S_ISREG(status.st_mode)) return opened;
        // Another velk (the service and the command on one folder) compresses
        // the same file only after this one is done with it, and then finds
        // our result.
        if (::flock(opened->Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return util::Error::FromErrno("lock", shownPath, errno);
            // A wait as long as the other's tools run: told, so that a
            // compression that seems stuck is seen to wait.
            if (errno == EWOULDBLOCK) JobLog().Info("{}: locked by another compression, waiting", shownPath);
            while (::flock(opened->Get(), LOCK_EX) != 0) {
                if (errno != EINTR) return util::Error::FromErrno("lock", shownPath, errno);
            }
        }
        struct stat named {};
        if (::fstatat(where.folder.Get(), where.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == status.st_dev && named.st_ino == status.st_ino) {
            return opened;
        }
    }
    return util::Error(shownPath + ": keeps being replaced");
}

CompressionReport CompressionJob::Run() {
    const util::MutexLock lock(image_.mutex_);
    // A result restored elsewhere is an original to compress again.
    (void)LookAgain(image_, cache_);
    CompressionReport report = image_.IsCompressed() ? Ended(Outcome::AlreadyCompressed) : stages();
    report.sizes.before = image_.OriginalSize.load();
    report.sizes.after = report.Succeeded() ? image_.CompressedSize.load() : report.sizes.before;
    return report;
}

CompressionReport CompressionJob::stages() {
    Stage end = locate();
    if (!end) end = inspect();
    if (!end) end = reuse();
    if (!end) end = runTools();
    if (!end) end = check();
    if (!end) end = commit();
    return end ? std::move(*end) : Ended(Outcome::Compressed);
}

CompressionJob::Stage CompressionJob::locate() {
    util::Result<FileLocation> where = image_.locate();
    if (!where) return FailedBecause(ReasonOfFileError(where.Error(), FailureReason::Replaced), where.Error());
    where_.emplace(std::move(where).Value());
    util::Result<util::Fd> original = OpenLocked(*where_, image_.Path);
    if (!original) {
        (void)img::UnopenedFileFormat(original.Error().Text());
        const int code = original.Error().Code().value();
        if (code == ELOOP) return FailedBecause(FailureReason::Replaced, original.Error());
        if (code == 0) return FailedBecause(FailureReason::ChangedWhileCompressing, original.Error());
        return ReadFailure(original.Error());
    }
    original_ = std::move(original).Value();
    if (::fstat(original_.Get(), &before_) != 0) return ReadFailure(util::Error::FromErrno("stat", image_.Path, errno));
    return std::nullopt;
}

CompressionJob::Stage CompressionJob::inspect() {
    const std::string& path = image_.Path;
    if (S_ISREG(before_.st_mode) && before_.st_size == 0) {
        return FailedBecause(FailureReason::Empty, util::Error(path + ": empty"));
    }
    format_ = img::DetectOpenFileFormat(original_.Get());
    if (format_ != img::ImageFormat::Png && format_ != img::ImageFormat::Jpg) {
        return FailedBecause(FailureReason::NotAnImage,
                             util::Error(fmt::format("not supported format: {}", img::FormatName(format_))));
    }
    // What the replacement could not give back is never begun: a file its
    // owner made read-only stays so, and so does the owner.
    if ((before_.st_mode & S_IWUSR) == 0) {
        return FailedBecause(FailureReason::ReadOnly, util::Error(path + ": read-only"));
    }
    if (::faccessat(where_->folder.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return FailedBecause(FailureReason::FolderNotWritable,
                             util::Error::FromErrno("write in", where_->folderPath, errno));
    }
    const util::Result<img::ImageSize> picture = img::ReadImageSize(original_.Get(), format_);
    if (!picture) {
        return FailedBecause(FailureReason::Damaged, util::Error(fmt::format("{}: {}", path, picture.Error().Text())));
    }
    picture_ = *picture;
    util::Result<FileSum> sum = SumOpenFile(original_.Get(), path);
    if (!sum) return ReadFailure(sum.Error());
    originalSum_ = std::move(sum).Value();
    return std::nullopt;
}

CompressionJob::Stage CompressionJob::reuse() {
    const std::string& path = image_.Path;
    // One of our results already, wherever it was compressed: compressing it
    // again would only make it worse, and its original is kept.
    if (cache_.MayBeResult(originalSum_.size)) {
        const ResultRecall recalled = cache_.Recall(originalSum_, path);
        if (recalled.kind == ResultRecall::Kind::RecordDamaged) {
            return FailedBecause(FailureReason::RecordDamaged,
                                 util::Error(path + ": one of our results, but its record is damaged: "
                                                    "not compressed again"));
        }
        if (recalled.kind == ResultRecall::Kind::Accepted) {
            image_.becomeResult(&cache_, {}, recalled.original, originalSum_);
            return Ended(Outcome::AlreadyCompressed);
        }
        // A result made under other settings stays as it is (its owner asks
        // for another with a new compression from the original); the list
        // shows how it was made.
        if (recalled.kind == ResultRecall::Kind::Result) {
            const img::CompressionSettings made = img::SettingsOfKey(recalled.settings);
            image_.noteFacts({std::string(img::ProfileName(made.profile)), recalled.done, recalled.settings});
        }
        if (recalled.kind == ResultRecall::Kind::Result) {
            const util::Result<std::string> kept = cache_.KeptOriginal(recalled.original);
            if (!kept) {
                const std::string why = fmt::format("{}: one of our results, but {}", path, kept.Error().Text());
                return FailedBecause(FailureReason::RecordDamaged, util::Error(why));
            }
            if (!cache_.NotePath(originalSum_, recalled.original, path)) {
                const std::string why =
                    path + ": one of our results, its original let go meanwhile: not compressed again";
                return FailedBecause(FailureReason::RecordDamaged, util::Error(why));
            }
            image_.becomeResult(&cache_, *kept, recalled.original, originalSum_);
            return Ended(Outcome::AlreadyCompressed);
        }
    }
    // The same bytes and the same tools can only come out the same.
    // Under these settings only: another profile may well shrink it.
    if (cache_.KnownNotSmaller(originalSum_, settingsKey_)) {
        noteFacts({});
        return Ended(Outcome::NotSmaller);
    }
    // A cache that cannot keep the original is found out before the tools run.
    if (util::Error error = cache_.Ready()) return CacheFailure(std::move(error));
    return std::nullopt;
}

CompressionJob::Stage CompressionJob::runTools() {
    util::Result<SiblingTempFile> work = cache_.WorkCopy();
    if (!work) return CacheFailure(work.Error());
    work_.emplace(std::move(work).Value());
    // Whether a file of ours can have the image's owner and group, tried on
    // the working copy: the result must have them or not replace the image.
    if (const Ownership owner = work_->TakeOwnerOf(before_); owner != Ownership::Kept) return notOwnable(owner);
    // The result of this original put aside at its restore: what the tools
    // would make again, judged by check() as their output is.
    if (const std::optional<util::Fd> setAside = TakeBackSetAside(cache_, originalSum_, settingsKey_)) {
        if (util::Error error = work_->CopyFrom(setAside->Get(), image_.Path)) return CacheFailure(std::move(error));
        return std::nullopt;
    }
    if (util::Error error = work_->CopyFrom(original_.Get(), image_.Path)) return CacheFailure(std::move(error));
    if (util::Error error = RunTools(tools_, format_, work_->Path(), picture_, settings_)) {
        work_->RemoveToolLeftovers();
        if (error.Code() == std::errc::timed_out) return FailedBecause(FailureReason::ToolTimedOut, std::move(error));
        if (error.Code() == std::errc::operation_canceled) {
            return FailedBecause(FailureReason::Stopped, std::move(error));
        }
        return toolFailure(std::move(error));
    }
    return std::nullopt;
}

CompressionJob::Stage CompressionJob::check() {
    util::Result<util::Fd> result = work_->Open();
    if (!result) return toolFailure(util::Error::FromErrno("stat", work_->Path(), result.Error().Code().value()));
    result_ = std::move(result).Value();
    struct stat made {};
    if (::fstat(result_.Get(), &made) != 0) return toolFailure(util::Error::FromErrno("stat", work_->Path(), errno));
    image_.CompressedSize.store(static_cast<std::int64_t>(made.st_size));
    // Smaller than the file was when it was included, and than the bytes that
    // were actually compressed, which may have changed since.
    if (made.st_size >= image_.OriginalSize || made.st_size >= before_.st_size) {
        cache_.RememberNotSmaller(originalSum_, settingsKey_);
        noteFacts({});
        return Ended(Outcome::NotSmaller);
    }
    // A tool that says it succeeded may still have left a broken or foreign file.
    if (util::Error error = img::VerifyResult(original_.Get(), result_.Get(), format_, picture_)) {
        return toolFailure(util::Error(fmt::format("compressed file is no good: {}", error.Text())));
    }
    util::Result<FileSum> sum = SumOpenFile(result_.Get(), work_->Path());
    if (!sum) return CacheFailure(sum.Error());
    resultSum_ = std::move(sum).Value();
    // An edit made while the tools ran wins over their result.
    if (util::Error error = unchanged()) return ChangeFailure(std::move(error));
    return std::nullopt;
}

CompressionJob::Stage CompressionJob::commit() {
    // Into the user's folder through a file we create there ourselves
    // (O_EXCL, no link followed) and write through its descriptor only,
    // with the image's owner and group or not at all.
    util::Result<SiblingTempFile> copy = SiblingTempFile::CreateIn(*where_);
    if (!copy) return FolderFailure(copy.Error());
    if (const Ownership owner = copy->TakeOwnerOf(before_); owner != Ownership::Kept) return notOwnable(owner);
    if (util::Error error = copy->CopyFrom(result_.Get(), work_->Path())) return FolderFailure(std::move(error));
    // The original is kept, and the result known as ours, before the image
    // becomes the result: a result on disk always leads back to its original.
    const std::string done = whatWasDone();
    const util::Result<Backup> backup =
        cache_.BackUp(original_.Get(), originalSum_, resultSum_, image_.Path, settingsKey_, done);
    if (!backup) return CacheFailure(backup.Error());
    if (util::Error error = unchanged()) return ChangeFailure(std::move(error));
    if (util::Error error = copy->CommitOver(*where_, before_)) {
        return FolderFailure(std::move(error), FailureReason::ChangedWhileCompressing);
    }
    image_.replaced(*where_);
    image_.becomeResult(&cache_, backup->path, originalSum_, resultSum_);
    noteFacts(done);
    return std::nullopt;
}

std::string CompressionJob::whatWasDone() const {
    if (settings_.profile == img::Profile::Lossless) return "lossless";
    if (format_ == img::ImageFormat::Jpg) return fmt::format("JPEG quality {}", img::JpegQuality(settings_.profile));
    // A palette of the picture's own colours is a palette all the same.
    const std::optional<int> colours = img::PNGPaletteSize(result_.Get());
    if (!colours) return "lossless";
    return fmt::format("palette, {} {}", *colours, *colours == 1 ? "colour" : "colours");
}

void CompressionJob::noteFacts(std::string done) const {
    image_.noteFacts({std::string(img::ProfileName(settings_.profile)), std::move(done), settingsKey_});
}

CompressionReport CompressionJob::notOwnable(Ownership owner) const {
    return FailedBecause(OwnershipReason(owner), util::Error(fmt::format("{}: owned by uid {}, gid {}: cannot be kept",
                                                                         image_.Path, before_.st_uid, before_.st_gid)));
}

CompressionReport CompressionJob::toolFailure(util::Error error) const {
    if (util::Error damage = img::VerifyImage(original_.Get(), format_, picture_)) {
        return FailedBecause(FailureReason::Damaged, util::Error(fmt::format("{}: {}", image_.Path, damage.Text())));
    }
    return FailedBecause(FailureReason::ToolFailed, std::move(error));
}

util::Error CompressionJob::unchanged() const {
    struct stat now {};
    if (::fstatat(where_->folder.Get(), where_->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error::FromErrno("stat", image_.Path, errno);
    }
    if (IdentityOf(now) != IdentityOf(before_)) return util::Error(image_.Path + ": changed while it was compressed");
    return util::Error();
}

}  // namespace task
