#include "app/task/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "app/img/compress.hpp"
#include "app/img/thumbnail.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/content_store.hpp"
#include "app/util/base64.hpp"
#include "app/util/log.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

constexpr std::string_view kRoot = ".";

const util::Logger& CacheLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

std::uint64_t RandomNumber() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

// A descriptor of its own, opened anew from the held one: a duplicate would
// share its place in a listing with every other.
util::Result<CacheFolder> Duplicate(const CacheFolder& folder) {
    util::Fd copy(::openat(folder.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy.Valid()) return util::Error::FromErrno("open", folder.path, errno);
    return CacheFolder{std::move(copy), folder.path};
}

// The calling thread's own work folder, in the one cache it last worked for.
struct OwnWork {
    std::string cacheDir;
    CacheFolder work;  // work/, which holds it
    std::string name;
    CacheFolder folder;

    OwnWork() = default;
    OwnWork(const OwnWork&) = delete;
    OwnWork& operator=(const OwnWork&) = delete;
    ~OwnWork() { Remove(); }

    // With what it holds: files only (ours, named by us and by the tools).
    void Remove() {
        if (!folder.fd.Valid()) return;
        util::Fd listed(::openat(folder.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct CloseDir {
            void operator()(DIR* dir) const { ::closedir(dir); }
        };
        const std::unique_ptr<DIR, CloseDir> dir(listed.Valid() ? ::fdopendir(listed.Get()) : nullptr);
        if (dir) {
            (void)listed.Release();
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view entryName = entry->d_name;
                if (entryName != "." && entryName != "..") names.emplace_back(entryName);
            }
            for (const auto& entryName : names) ::unlinkat(folder.fd.Get(), entryName.c_str(), 0);
        }
        ::unlinkat(work.fd.Get(), name.c_str(), AT_REMOVEDIR);
        folder = {};
        work = {};
    }
};

thread_local OwnWork ownWork;

}  // namespace

std::string CacheName(std::string_view path) { return util::Base64Encode(path, util::Base64Alphabet::UrlSafe); }

std::string Cache::FolderPath(std::string_view kind) const { return util::JoinSlashPath(cacheDir_, kind); }

util::Result<CacheFolder> Cache::OpenRoot() const { return util::OpenPrivateFolder(cacheDir_); }

std::optional<util::FolderKey> Cache::RootKey() const {
    struct stat status {};
    if (::stat(cacheDir_.c_str(), &status) != 0) return std::nullopt;
    return util::FolderKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

Cache::Standing Cache::StandingOf(const std::string& path) const {
    if (path.find('\0') != std::string::npos) return Standing::Apart;
    const std::unique_ptr<char, decltype(&std::free)> cache(::realpath(cacheDir_.c_str(), nullptr), &std::free);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!cache || !resolved) return Standing::Apart;
    const std::string_view cachePath(cache.get());
    const std::string_view other(resolved.get());
    const auto within = [](std::string_view inner, std::string_view outer) {
        return inner == outer || (inner.starts_with(outer) && (outer == "/" || inner[outer.size()] == '/'));
    };
    if (within(other, cachePath)) return Standing::Inside;
    if (within(cachePath, other)) return Standing::Holds;
    return Standing::Apart;
}

util::Result<CacheFolder> Cache::OpenFolder(std::string_view kind) const {
    const util::MutexLock lock(mutex_);
    const util::Result<const Held*> folder = held(kind);
    if (!folder) return folder.Error();
    return Duplicate((*folder)->folder);
}

util::Result<const Cache::Held*> Cache::held(std::string_view kind) const {
    const bool root = kind == kRoot;
    if (!root) {
        // Inside the cache folder as it is now: checked, not opened again.
        const util::Result<const Held*> rootFolder = held(kRoot);
        if (!rootFolder) return rootFolder.Error();
    }
    const std::string path = root ? cacheDir_ : FolderPath(kind);
    const auto found = folders_.find(kind);
    struct stat now {};
    // The cache folder itself may be a link (to another disk, say); a folder inside it never.
    const int looked = root ? ::stat(path.c_str(), &now) : ::lstat(path.c_str(), &now);
    if (found != folders_.end() && looked == 0) {
        const struct stat& then = found->second.checked;
        if (now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_mode == then.st_mode &&
            now.st_uid == then.st_uid) {
            return &found->second;
        }
    }
    return hold(kind);
}

util::Result<const Cache::Held*> Cache::hold(std::string_view kind) const {
    const bool root = kind == kRoot;
    util::Result<CacheFolder> opened =
        root ? OpenRoot() : util::OpenPrivateSubfolder(folders_.find(kRoot)->second.folder, std::string{kind});
    if (!opened) return opened.Error();
    // Named as the cache names it, whatever way the cache folder was written.
    if (!root) opened->path = FolderPath(kind);
    Held held{std::move(opened).Value(), {}};
    if (::fstat(held.folder.fd.Get(), &held.checked) != 0) {
        return util::Error::FromErrno("stat", held.folder.path, errno);
    }
    // A new cache folder: nothing held inside the old one is in it.
    if (root) folders_.clear();
    return &folders_.insert_or_assign(std::string{kind}, std::move(held)).first->second;
}

bool Cache::MayBeResult(std::int64_t size) const { return ContentStore(*this).MayBeResult(size); }

ResultRecall Cache::Recall(const FileSum& file, const std::string& path) const {
    return ContentStore(*this).Recall(file, path);
}

util::Result<std::string> Cache::KeptOriginal(const FileSum& original) const {
    return ContentStore(*this).OriginalPath(original);
}

bool Cache::NotePath(const FileSum& result, const FileSum& original, const std::string& path) const {
    return ContentStore(*this).NotePath(result, original, path, img::ToolSettings());
}

util::Result<std::string> Cache::Reclaim(const FileSum& result, const FileSum& original,
                                         const std::string& path) const {
    util::Result<std::string> kept = KeptOriginal(original);
    if (!kept) return kept;
    if (!NotePath(result, original, path)) {
        return util::Error("its original let go meanwhile");
    }
    return kept;
}

std::optional<RecalledCompression> Cache::RecallFile(const std::string& path, std::int64_t size) const {
    // One status call for a file of a size no result of ours has: no hashing.
    if (!MayBeResult(size)) return std::nullopt;
    const util::Result<util::Fd> file = util::sys::Open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    const util::Result<FileSum> sum = SumOpenFile(file->Get(), path);
    if (!sum) return std::nullopt;
    const ResultRecall recalled = Recall(*sum, path);
    if (recalled.kind == ResultRecall::Kind::Accepted) {
        return RecalledCompression{recalled.original.size, {}, recalled.original, *sum, this, {}, {}};
    }
    if (recalled.kind != ResultRecall::Kind::Result) return std::nullopt;
    const util::Result<std::string> kept = KeptOriginal(recalled.original);
    if (!kept) {
        CacheLog().Warning("{}: {}", path, kept.Error().Text());
        return std::nullopt;
    }
    // Known at this path from now on: its original stays while this file may need it.
    if (!NotePath(*sum, recalled.original, path)) return std::nullopt;
    return RecalledCompression{recalled.original.size, *kept,        recalled.original, *sum, this,
                               recalled.settings,      recalled.done};
}

bool Cache::KnownNotSmaller(const FileSum& original, std::string_view settings) const {
    return ContentStore(*this).KnownNotSmaller(original, settings);
}

void Cache::RememberNotSmaller(const FileSum& original, std::string_view settings) const {
    if (util::Error error = ContentStore(*this).RememberNotSmaller(original, settings)) {
        CacheLog().Warning("{}", error.Text());
    }
}

util::Error Cache::Ready() const { return ContentStore(*this).Ready(); }

util::Result<SiblingTempFile> Cache::WorkCopy() const {
    // Nobody else can put a link or a file of theirs in its place there, and
    // the user's folder sees only the final rename.
    util::Result<CacheFolder> own = OwnWorkFolder();
    if (!own) return own.Error();
    const FileLocation place{std::move(own->fd), own->path, ""};
    return SiblingTempFile::Reuse(place, ownWork.name + std::string(cache_names::kTemporary));
}

util::Result<CacheFolder> Cache::OwnWorkFolder() const {
    if (ownWork.folder.fd.Valid() && ownWork.cacheDir == cacheDir_) {
        // Still there: a cache folder removed under a running service takes
        // it along, and the next one is made anew.
        struct stat status {};
        if (::fstat(ownWork.folder.fd.Get(), &status) == 0 && status.st_nlink > 0) {
            return Duplicate(ownWork.folder);
        }
    }
    ownWork.Remove();
    util::Result<CacheFolder> work = OpenFolder(cache_names::kWork);
    if (!work) return work.Error();
    const std::string name = WorkingCopyStem();
    util::Result<CacheFolder> folder = util::OpenPrivateSubfolder(*work, name);
    if (!folder) return folder.Error();
    ownWork.cacheDir = cacheDir_;
    ownWork.work = std::move(work).Value();
    ownWork.name = name;
    ownWork.folder = std::move(folder).Value();
    return Duplicate(ownWork.folder);
}

util::Result<Backup> Cache::BackUp(int fd, const FileSum& original, const FileSum& result, const std::string& path,
                                   std::string_view settings, std::string_view done) const {
    const ContentStore store(*this);
    // Shared with other keepings, exclusive of letting originals go: the
    // original kept is named by its record before anyone looks for originals
    // that nothing needs.
    util::Result<OriginalsLock> keeping = store.LockOriginals(FolderLock::Mode::Shared);
    if (!keeping) return keeping.Error();
    util::Result<std::string> kept = store.KeepOriginal(fd, original, path);
    if (!kept) return kept.Error();
    if (util::Error error = store.RememberResult(result, original, path, settings, done)) return error;
    return Backup{std::move(kept).Value(), std::move(keeping).Value()};
}

util::Error Cache::Unbackup(const FileSum& result, const FileSum& original, const std::string& path) const {
    return ContentStore(*this).ReleaseResult(result, original, path);
}

util::Error Cache::Accept(const FileSum& result, const FileSum& original, const std::string& path) const {
    return ContentStore(*this).AcceptResult(result, original, path);
}

std::vector<FileSum> Cache::LetGo(const std::vector<FileSum>& originals) const {
    if (originals.empty()) return {};
    util::Result<std::vector<FileSum>> dropped = ContentStore(*this).DropUnneededOriginals(originals);
    if (!dropped) {
        CacheLog().Warning("{}", dropped.Error().Text());
        return {};
    }
    return std::move(dropped).Value();
}

util::Result<std::string> Cache::Thumbnail(const std::string& sourcePath, std::uint32_t box) const {
    // Named by the box it was made for: one out of bounds is the bound it is made at.
    box = std::clamp(box, img::kSmallestThumbnailBox, img::kThumbnailBox);
    const ContentStore store(*this);
    // Named by the bytes it shows: a thumbnail of the same picture made
    // before, at any path, is taken as it is, cheaper than decoding again.
    const util::Result<util::Fd> source = util::sys::Open(sourcePath, O_RDONLY | O_NONBLOCK);
    if (!source) return source.Error();
    const util::Result<FileSum> sourceSum = SumOpenFile(source->Get(), sourcePath);
    if (!sourceSum) return sourceSum.Error();
    util::Result<std::string> path = store.ThumbnailPath(*sourceSum, box);
    if (!path) return path;
    struct stat made {};
    if (::lstat(path->c_str(), &made) == 0 && S_ISREG(made.st_mode)) return path;
    const util::Result<img::Image> thumbnail = img::MakeThumbnail(sourcePath, box);
    if (!thumbnail) return thumbnail.Error();
    const util::Result<std::vector<std::uint8_t>> png = img::PNGImageToBytes(*thumbnail);
    if (!png) return png.Error();
    // Made beside its place and renamed there whole: a thumbnail is either
    // there complete or not at all, whatever stops the service meanwhile.
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (util::Error error = store.KeepThumbnail(*sourceSum, box, bytes)) return error;
    return path;
}

util::Result<util::Fd> CreateCacheFile(const CacheFolder& folder, const std::string& name) {
    return util::CreateFreshPrivateFile(folder, name);
}

util::Error ReplaceCacheFile(const CacheFolder& folder, const std::string& name, std::string_view bytes) {
    // A name of its own: another thread or velk may be replacing the same file.
    const std::string temporary = cache_names::Temporary(name, fmt::format("{:016x}", RandomNumber()));
    const std::string shown = util::JoinSlashPath(folder.path, name);
    const util::Result<util::Fd> file = CreateCacheFile(folder, temporary);
    if (!file) return file.Error();
    util::Error error = util::sys::WriteAll(file->Get(), bytes, shown);
    if (!error) error = util::sys::Fsync(file->Get(), shown);
    if (!error) error = util::sys::RenameAt(folder.fd.Get(), temporary, folder.fd.Get(), name, shown);
    if (error) {
        ::unlinkat(folder.fd.Get(), temporary.c_str(), 0);
        return error;
    }
    // The rename itself must outlive a crash too.
    (void)util::sys::Fsync(folder.fd.Get(), folder.path);
    return util::Error();
}

util::Error PutInPlace(const CacheFolder& staging, const std::string& from, const CacheFolder& folder,
                       const std::string& name, const std::string& shown) {
    // A link where the name is free: one change to the folder, where a
    // rename is two, and none to the folder it came from until it is removed there.
    util::Error linked = util::sys::LinkAt(staging.fd.Get(), from, folder.fd.Get(), name, shown);
    if (linked.Code() != std::errc::file_exists) return linked;
    return util::sys::RenameAt(staging.fd.Get(), from, folder.fd.Get(), name, shown);
}

util::Error PlaceCacheFile(const Cache& cache, const CacheFolder& folder, const std::string& name,
                           std::string_view bytes) {
    const util::Result<CacheFolder> own = cache.OwnWorkFolder();
    if (!own) return own.Error();
    const std::string temporary = cache_names::Temporary(name, fmt::format("{:016x}", RandomNumber()));
    const std::string shown = util::JoinSlashPath(folder.path, name);
    // Named as the file it becomes: an error tells which record could not be written.
    const util::Result<util::Fd> file =
        util::sys::OpenAt(own->fd.Get(), temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, shown);
    if (!file) return file.Error();
    util::Error error = util::sys::WriteAll(file->Get(), bytes, shown);
    if (!error) error = util::sys::Fsync(file->Get(), shown);
    if (!error) error = PutInPlace(*own, temporary, folder, name, shown);
    ::unlinkat(own->fd.Get(), temporary.c_str(), 0);
    if (error) return error;
    (void)util::sys::Fsync(folder.fd.Get(), folder.path);
    return util::Error();
}

}  // namespace task
