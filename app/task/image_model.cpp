#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/cfg/slash_path.hpp"
#include "app/task/backup_record.hpp"
#include "app/task/cache_layout.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/fd.hpp"
#include "app/util/files.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/img/verify.hpp"
#include "app/util/log.hpp"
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

// Runs the tools for the format on the working copy at path.
util::Error RunTools(const img::ToolRunner& tools, img::ImageFormat format, const std::string& path) {
    if (format == img::ImageFormat::Jpg) return tools.Cjpeg(path).Error();
    const auto original = ReadWhole(path);
    if (!original) return original.Error();
    const bool hasColourProfile = img::PNGExistColorProfile(*original);
    if (util::Error error = tools.Pngquant(path).Error()) return error;
    // advpng drops every ancillary chunk; advdef keeps the colour information.
    return hasColourProfile ? tools.Advdef(path).Error() : tools.Advpng(path).Error();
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
    image->backupPath_ = recalled.backupPath;
    image->CompressedSize.store(compressedSize);
    image->last_.store(LastCompression::Compressed);
    image->isCompressed_.store(true);
    return image;
}

std::string TaskImage::OriginalImagePath() const { return isCompressed_.load() ? backupPath_ : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed_.load() ? Path : std::string(); }

util::Result<std::string> TaskImage::ThumbnailImagePath(const CacheLayout& cache) {
    if (!thumbnailPath_.empty()) return thumbnailPath_;
    const util::Result<CacheFolder> folder = cache.OpenFolder("thumbnail");
    if (!folder) return folder.Error();
    const std::string name = CacheName(Path);
    const std::string path = conf::JoinSlashPath(folder->path, name);
    // The file the thumbnail shows: a thumbnail an earlier run made of the
    // same bytes is taken as it is, which is cheaper than decoding again.
    const std::string sourcePath = OriginalImagePath();
    const util::Result<util::Fd> source = util::sys::Open(sourcePath, O_RDONLY | O_NONBLOCK);
    if (!source) return source.Error();
    const util::Result<FileSum> sourceSum = SumOpenFile(source->Get(), sourcePath);
    if (!sourceSum) return sourceSum.Error();
    struct stat made{};
    if (ReadThumbnailSource(*folder, Path) == *sourceSum &&
        ::fstatat(folder->fd.Get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(made.st_mode)) {
        thumbnailPath_ = path;
        return thumbnailPath_;
    }

    const util::Result<img::Image> thumbnail = img::MakeThumbnail(sourcePath);
    if (!thumbnail) return thumbnail.Error();
    const util::Result<std::vector<std::uint8_t>> png = img::PNGImageToBytes(*thumbnail);
    if (!png) return png.Error();
    // Made beside its place and renamed there whole: a thumbnail is either
    // there complete or not at all, whatever stops the service meanwhile.
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (util::Error error = ReplaceCacheFile(*folder, name, bytes)) return error;
    // Only a reuse is lost when this fails.
    if (util::Error noted = WriteThumbnailSource(*folder, Path, *sourceSum)) ImageLog().Warning("{}", noted.Text());
    thumbnailPath_ = path;
    return thumbnailPath_;
}

util::Error TaskImage::backup(const CacheFolder& folder, int original, const struct stat& before) {
    const std::string name = CacheName(Path);
    const std::string destination = conf::JoinSlashPath(folder.path, name);
    // Beside the backup first: the one there may be the only copy of an
    // earlier original, and goes only once this one is whole on disk.
    const std::string temporary = name + ".tmp";
    const util::Result<util::Fd> to = CreateCacheFile(folder, temporary);
    if (!to) return to.Error();
    const auto discard = [&folder, &temporary](util::Error error) {
        ::unlinkat(folder.fd.Get(), temporary.c_str(), 0);
        return error;
    };
    if (::lseek(original, 0, SEEK_SET) < 0) return discard(util::Error::FromErrno("seek", Path, errno));
    if (util::Error error = util::CopyContents(original, to->Get(), Path, destination)) return discard(error);
    // The image may be replaced next: its only copy must be on disk first.
    if (util::Error error = util::sys::Fsync(to->Get(), destination)) return discard(error);
    // A copy taken while someone wrote to the image may be neither the old
    // picture nor the new one.
    struct stat after{};
    if (::fstat(original, &after) != 0) return discard(util::Error::FromErrno("stat", Path, errno));
    if (IdentityOf(after) != IdentityOf(before)) return discard(util::Error(Path + ": changed while it was backed up"));
    if (util::Error error = util::sys::RenameAt(folder.fd.Get(), temporary, folder.fd.Get(), name, destination)) {
        return discard(error);
    }
    backupPath_ = destination;
    return util::Error();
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
}

util::Error TaskImage::unbackup() {
    if (backupPath_.empty()) return util::Error("no backup");
    const util::Result<FileLocation> where = locate();
    if (!where) return where.Error();
    const util::Result<util::Fd> from = util::sys::Open(backupPath_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!from) return from.Error();
    struct stat like{};
    if (::fstatat(where->folder.Get(), where->name.c_str(), &like, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error::FromErrno("stat", where->Path(), errno);
    }
    if (!S_ISREG(like.st_mode)) return util::Error(where->Path() + ": not a regular file");
    util::Result<SiblingTempFile> copy = SiblingTempFile::CreateIn(*where);
    if (!copy) return copy.Error();
    if (util::Error error = copy->CopyFrom(from->Get(), backupPath_)) return error;
    if (util::Error error = copy->CommitOver(*where, like)) return error;
    replaced(*where);
    return util::Error();
}

util::Result<CompressOutcome> TaskImage::Compress(const CacheLayout& cache, const img::ToolRunner& tools) {
    const std::scoped_lock lock(*this);
    if (isCompressed_.load()) return util::Error("already compressed");
    const util::Result<FileLocation> where = locate();
    if (!where) return where.Error();
    // Opened once and used for everything that reads the original, so that
    // all of it sees one file. Non-blocking: a named pipe put in the image's
    // place must not hold the compression up.
    const util::Result<util::Fd> original =
        util::sys::OpenAt(where->folder.Get(), where->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Path);
    const img::ImageFormat format =
        original ? img::DetectOpenFileFormat(original->Get()) : img::UnopenedFileFormat(original.Error().Text());
    if (format != img::ImageFormat::Png && format != img::ImageFormat::Jpg) {
        return util::Error(fmt::format("not supported format: {}", img::FormatName(format)));
    }
    struct stat before{};
    if (::fstat(original->Get(), &before) != 0) return util::Error::FromErrno("stat", Path, errno);
    const util::Result<img::ImageSize> picture = img::ReadImageSize(original->Get(), format);
    if (!picture) return util::Error(fmt::format("{}: {}", Path, picture.Error().Text()));

    const util::Result<CacheFolder> backups = cache.OpenFolder("backup");
    if (!backups) return backups.Error();
    const util::Result<FileSum> originalSum = SumOpenFile(original->Get(), Path);
    if (!originalSum) return originalSum.Error();
    if (const std::optional<BackupRecord> record = ReadBackupRecord(*backups, Path)) {
        // Our own result (the image was removed and included again, say): a
        // backup of it would take the place of the true original.
        if (record->outcome == BackupRecord::Outcome::Compressed && *originalSum == record->compressed) {
            return util::Error("already compressed");
        }
        // The same bytes and the same tools can only come out the same.
        if (record->outcome == BackupRecord::Outcome::Larger && *originalSum == record->original &&
            record->settings == img::ToolSettings()) {
            return CompressOutcome::NotSmaller;
        }
    }
    if (util::Error error = backup(*backups, original->Get(), before)) return error;
    BackupRecord record;
    record.path = Path;
    record.original = *originalSum;
    record.outcome = BackupRecord::Outcome::Larger;
    record.settings = img::ToolSettings();

    // The tools work on a copy beside the image; the image itself only ever
    // changes by one rename, so a crash or a full disk cannot leave it broken.
    util::Result<SiblingTempFile> work = SiblingTempFile::CreateIn(*where);
    if (!work) return work.Error();
    if (util::Error error = work->CopyFrom(original->Get(), Path)) return error;
    if (util::Error error = RunTools(tools, format, work->Path())) {
        work->RemoveToolLeftovers();
        return error;
    }

    const util::Result<util::Fd> result = work->Open();
    if (!result) return util::Error::FromErrno("stat", work->Path(), result.Error().Code().value());
    struct stat made{};
    if (::fstat(result->Get(), &made) != 0) return util::Error::FromErrno("stat", work->Path(), errno);
    CompressedSize.store(static_cast<std::int64_t>(made.st_size));
    // Smaller than the file was when it was included, and than the bytes that
    // were actually compressed, which may have changed since.
    if (made.st_size >= OriginalSize || made.st_size >= before.st_size) {
        // Only saves running the tools next time: a record that fails to
        // be written costs nothing else.
        if (util::Error error = WriteBackupRecord(*backups, record)) ImageLog().Warning("{}", error.Text());
        return CompressOutcome::NotSmaller;
    }
    // A tool that says it succeeded may still have left a broken or foreign file.
    if (util::Error error = img::VerifyResult(original->Get(), result->Get(), format, *picture)) {
        return util::Error(fmt::format("compressed file is no good: {}", error.Text()));
    }
    // An edit made while the tools ran wins over their result.
    struct stat now{};
    if (::fstatat(where->folder.Get(), where->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error::FromErrno("stat", Path, errno);
    }
    if (IdentityOf(now) != IdentityOf(before)) return util::Error(Path + ": changed while it was compressed");
    // Remembered before the image becomes the result, so that a result on
    // disk always has a record that tells it from an original.
    const util::Result<FileSum> resultSum = SumOpenFile(result->Get(), work->Path());
    if (!resultSum) return resultSum.Error();
    record.outcome = BackupRecord::Outcome::Compressed;
    record.compressed = *resultSum;
    if (util::Error error = WriteBackupRecord(*backups, record)) return error;
    if (util::Error error = work->CommitOver(*where, before)) return error;
    replaced(*where);
    isCompressed_.store(true);
    return CompressOutcome::Compressed;
}

util::Error TaskImage::Restore() {
    const std::scoped_lock lock(*this);
    if (!isCompressed_.load()) return util::Error("not compressed");
    if (util::Error error = unbackup()) return error;
    // The file is its original again: no longer to be taken for a result.
    ::unlink((backupPath_ + ".json").c_str());
    isCompressed_.store(false);
    CompressedSize.store(0);
    last_.store(LastCompression::None);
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

void TaskImage::NoteCompressionEnds(LastCompression outcome) {
    // The outcome first: a reader who sees the compression over sees how it ended.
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

}  // namespace task
