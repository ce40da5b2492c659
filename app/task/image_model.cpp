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

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize) {
    const std::int64_t id = identifierCounter.fetch_add(1) + 1;
    return std::make_shared<TaskImage>(std::to_string(id), std::move(path), originalSize);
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

util::Error TaskImage::backup() {
    const CacheFolder folder = OpenCacheFolder("backup");
    if (folder.error) return folder.error;
    const std::string name = CacheName(Path);
    const std::string destination = conf::JoinSlashPath(folder.path, name);
    const util::Fd from = util::OpenFile(Path.c_str(), O_RDONLY);
    if (!from.Valid()) return util::Error::FromErrno("open", Path, errno);
    const util::Fd to = CreateCacheFile(folder, name);
    if (!to.Valid()) return util::Error::FromErrno("open", destination, errno);
    if (util::Error error = util::CopyContents(from.Get(), to.Get(), Path, destination)) return error;
    // The image may be replaced next: its only copy must be on disk first.
    if (util::Error error = SyncFile(to.Get(), destination)) return error;
    backupPath_ = destination;
    return util::Error();
}

util::Error TaskImage::unbackup() {
    if (backupPath_.empty()) return util::Error("no backup");
    const std::string target = ResolvedFile(Path);
    SiblingTempFile::Made copy = SiblingTempFile::CopyOf(target, backupPath_);
    if (copy.error) return copy.error;
    return copy.file->CommitOver(target);
}

util::Error TaskImage::Compress() {
    const std::scoped_lock lock(*this);
    if (isCompressed_.load()) return util::Error("already compressed");
    const std::string format = img::DetectFileFormat(Path);
    if (format != "png" && format != "jpg") return util::Error(fmt::format("not supported format: {}", format));
    if (util::Error error = backup()) return error;

    // The tools work on a copy beside the image; the image itself only ever
    // changes by one rename, so a crash or a full disk cannot leave it broken.
    const std::string target = ResolvedFile(Path);
    SiblingTempFile::Made work = SiblingTempFile::CopyOf(target, Path);
    if (work.error) return work.error;
    if (util::Error error = RunTools(format, work.file->Path())) return error;

    struct stat result{};
    if (::stat(work.file->Path().c_str(), &result) != 0) {
        return util::Error::FromErrno("stat", work.file->Path(), errno);
    }
    CompressedSize.store(static_cast<std::int64_t>(result.st_size));
    if (CompressedSize.load() >= OriginalSize) return util::Error("COMPRESS_LARGER");
    if (util::Error error = work.file->CommitOver(target)) return error;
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
