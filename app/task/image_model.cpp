#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/cfg/slash_path.hpp"
#include "app/task/cache_layout.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/fd.hpp"
#include "app/util/files.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/img/verify.hpp"

namespace task {
namespace {

std::atomic<std::int64_t> identifierCounter{0};

struct FileBytes {
    std::vector<std::uint8_t> bytes;
    util::Error error;
};

FileBytes ReadWhole(const std::string& path) {
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY);
    if (!file.Valid()) return {{}, util::Error::FromErrno("open", path, errno)};
    struct stat status{};
    if (::fstat(file.Get(), &status) != 0) return {{}, util::Error::FromErrno("stat", path, errno)};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    const ssize_t got = util::ReadAt(file.Get(), {reinterpret_cast<char*>(bytes.data()), bytes.size()}, 0);
    if (got < 0) return {{}, util::Error::FromErrno("read", path, errno)};
    bytes.resize(static_cast<std::size_t>(got));
    return {std::move(bytes), util::Error()};
}

// Runs the tools for the format on the working copy at path.
util::Error RunTools(const std::string& format, const std::string& path) {
    if (format == "jpg") return img::Cjpeg(path).error;
    const FileBytes original = ReadWhole(path);
    if (original.error) return original.error;
    const bool hasColourProfile = img::PNGExistColorProfile(original.bytes);
    if (util::Error error = img::Pngquant(path).error) return error;
    // advpng drops every ancillary chunk; advdef keeps the colour information.
    return hasColourProfile ? img::Advdef(path).error : img::Advpng(path).error;
}

}  // namespace

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize, RegisteredFile registered)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize), registered_(registered) {}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize, RegisteredFile registered) {
    const std::int64_t id = identifierCounter.fetch_add(1) + 1;
    return std::make_shared<TaskImage>(std::to_string(id), std::move(path), originalSize, registered);
}

std::string TaskImage::OriginalImagePath() const { return isCompressed_.load() ? backupPath_ : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed_.load() ? Path : std::string(); }

PathResult TaskImage::ThumbnailImagePath() {
    if (!thumbnailPath_.empty()) return {thumbnailPath_, util::Error()};
    img::ImageResult thumbnail = img::MakeThumbnail(OriginalImagePath());
    if (thumbnail.error) return {"", thumbnail.error};
    const img::BytesResult png = img::PNGImageToBytes(thumbnail.image);
    if (png.error) return {"", png.error};
    const CacheFolder folder = OpenCacheFolder("thumbnail");
    if (folder.error) return {"", folder.error};
    const std::string name = CacheName(Path);
    const std::string path = conf::JoinSlashPath(folder.path, name);
    const util::Fd file = CreateCacheFile(folder, name);
    if (!file.Valid()) return {"", util::Error::FromErrno("open", path, errno)};
    if (!util::WriteAll(file.Get(), {reinterpret_cast<const char*>(png.bytes.data()), png.bytes.size()})) {
        return {"", util::Error::FromErrno("write", path, errno)};
    }
    thumbnailPath_ = path;
    return {thumbnailPath_, util::Error()};
}

util::Error TaskImage::backup(int original, const struct stat& before) {
    const CacheFolder folder = OpenCacheFolder("backup");
    if (folder.error) return folder.error;
    const std::string name = CacheName(Path);
    const std::string destination = conf::JoinSlashPath(folder.path, name);
    const util::Fd to = CreateCacheFile(folder, name);
    if (!to.Valid()) return util::Error::FromErrno("open", destination, errno);
    if (::lseek(original, 0, SEEK_SET) < 0) return util::Error::FromErrno("seek", Path, errno);
    if (util::Error error = util::CopyContents(original, to.Get(), Path, destination)) return error;
    // The image may be replaced next: its only copy must be on disk first.
    if (util::Error error = SyncFile(to.Get(), destination)) return error;
    // A copy taken while someone wrote to the image may be neither the old
    // picture nor the new one.
    struct stat after{};
    if (::fstat(original, &after) != 0) return util::Error::FromErrno("stat", Path, errno);
    if (IdentityOf(after) != IdentityOf(before)) return util::Error(Path + ": changed while it was backed up");
    backupPath_ = destination;
    return util::Error();
}

FileLocation TaskImage::locate() const {
    struct stat status{};
    if (registered_.kind == PathKind::File) {
        if (::lstat(Path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return {util::Fd(), "", "", util::Error(Path + ": is a symbolic link now, not the file that was included")};
        }
    } else if (::stat(Path.c_str(), &status) == 0 &&
               (static_cast<std::uint64_t>(status.st_dev) != registered_.device ||
                static_cast<std::uint64_t>(status.st_ino) != registered_.inode)) {
        return {util::Fd(), "", "", util::Error(Path + ": the link names another file than when it was included")};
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
    const FileLocation where = locate();
    if (where.error) return where.error;
    const util::Fd from = util::OpenFile(backupPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!from.Valid()) return util::Error::FromErrno("open", backupPath_, errno);
    struct stat like{};
    if (::fstatat(where.folder.Get(), where.name.c_str(), &like, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error::FromErrno("stat", where.Path(), errno);
    }
    if (!S_ISREG(like.st_mode)) return util::Error(where.Path() + ": not a regular file");
    SiblingTempFile::Made copy = SiblingTempFile::CreateIn(where);
    if (copy.error) return copy.error;
    if (util::Error error = copy.file->CopyFrom(from.Get(), backupPath_)) return error;
    if (util::Error error = copy.file->CommitOver(where, like)) return error;
    replaced(where);
    return util::Error();
}

util::Error TaskImage::Compress() {
    const std::scoped_lock lock(*this);
    if (isCompressed_.load()) return util::Error("already compressed");
    const FileLocation where = locate();
    if (where.error) return where.error;
    // Opened once and used for everything that reads the original, so that
    // all of it sees one file. Non-blocking: a named pipe put in the image's
    // place must not hold the compression up.
    util::Fd original(::openat(where.folder.Get(), where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const std::string format = original.Valid() ? img::DetectOpenFileFormat(original.Get())
                                                : img::UnopenedFileFormat(util::Error::FromErrno("open", Path, errno).Text());
    if (format != "png" && format != "jpg") return util::Error(fmt::format("not supported format: {}", format));
    struct stat before{};
    if (::fstat(original.Get(), &before) != 0) return util::Error::FromErrno("stat", Path, errno);
    const img::SizeResult picture = img::ReadImageSize(original.Get(), format);
    if (picture.error) return util::Error(fmt::format("{}: {}", Path, picture.error.Text()));
    if (util::Error error = backup(original.Get(), before)) return error;

    // The tools work on a copy beside the image; the image itself only ever
    // changes by one rename, so a crash or a full disk cannot leave it broken.
    SiblingTempFile::Made work = SiblingTempFile::CreateIn(where);
    if (work.error) return work.error;
    if (util::Error error = work.file->CopyFrom(original.Get(), Path)) return error;
    if (util::Error error = RunTools(format, work.file->Path())) return error;

    const util::Fd result = work.file->Open();
    struct stat made{};
    if (!result.Valid() || ::fstat(result.Get(), &made) != 0) {
        return util::Error::FromErrno("stat", work.file->Path(), errno);
    }
    CompressedSize.store(static_cast<std::int64_t>(made.st_size));
    // Smaller than the file was when it was included, and than the bytes that
    // were actually compressed, which may have changed since.
    if (made.st_size >= OriginalSize || made.st_size >= before.st_size) return util::Error("COMPRESS_LARGER");
    // A tool that says it succeeded may still have left a broken or foreign file.
    if (util::Error error = img::VerifyImage(result.Get(), format, picture.size)) {
        return util::Error(fmt::format("compressed file is no good: {}", error.Text()));
    }
    // An edit made while the tools ran wins over their result.
    struct stat now{};
    if (::fstatat(where.folder.Get(), where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error::FromErrno("stat", Path, errno);
    }
    if (IdentityOf(now) != IdentityOf(before)) return util::Error(Path + ": changed while it was compressed");
    if (util::Error error = work.file->CommitOver(where, before)) return error;
    replaced(where);
    isCompressed_.store(true);
    return util::Error();
}

util::Error TaskImage::Restore() {
    const std::scoped_lock lock(*this);
    if (!isCompressed_.load()) return util::Error("not compressed");
    if (util::Error error = unbackup()) return error;
    isCompressed_.store(false);
    CompressedSize.store(0);
    return util::Error();
}

}  // namespace task
