#include "app/task/file_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "app/util/copy_file.hpp"
#include "app/util/sys.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {
namespace {

constexpr std::string_view kWorkingCopyPrefix = ".velk-";

std::string RandomSuffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

// One thread of ours at a time makes or renames a file in a folder: the
// others sleep, where the kernel's lock of the folder would have them spin
// while a creation there searches for a free inode. Folders share a turn by
// their identity's stripe: a rare wait, never a deadlock (held for one call).
util::Mutex& FolderTurn(const struct stat& folder) {
    static std::array<util::Mutex, 64> turns;
    return turns[(folder.st_ino * 31 + folder.st_dev) % turns.size()];
}

std::string ResolvedFile(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

util::Result<util::Fd> OpenAt(int folder, const std::string& name, int flags, mode_t mode,
                              const std::string& shownPath) {
    return util::sys::OpenAt(folder, name, flags | O_NOFOLLOW, mode, shownPath);
}

}  // namespace

FileIdentity IdentityOf(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::string FileLocation::Path() const { return folderPath == "/" ? "/" + name : folderPath + "/" + name; }

util::Result<FileLocation> LocateFile(const std::string& path) {
    FileLocation location;
    const std::string file = ResolvedFile(path);
    const auto slash = file.find_last_of('/');
    location.folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    location.name = slash == std::string::npos ? file : file.substr(slash + 1);
    util::Result<util::Fd> folder = util::sys::Open(location.folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) return folder.Error();
    location.folder = std::move(folder).Value();
    return location;
}

util::Result<SiblingTempFile> SiblingTempFile::CreateIn(const FileLocation& where) {
    util::Fd folder(::fcntl(where.folder.Get(), F_DUPFD_CLOEXEC, 0));
    if (!folder.Valid()) return util::Error::FromErrno("dup", where.folderPath, errno);
    struct stat status {};
    if (::fstat(folder.Get(), &status) != 0) return util::Error::FromErrno("stat", where.folderPath, errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = WorkingCopyStem() + ".tmp";
        const FileLocation named{util::Fd(), where.folderPath, name};
        std::string path = named.Path();
        util::Result<util::Fd> file = [&] {
            const util::MutexLock turn(FolderTurn(status));
            return OpenAt(folder.Get(), name, O_RDWR | O_CREAT | O_EXCL, 0600, path);
        }();
        if (!file) {
            if (file.Error().Code() == std::errc::file_exists) continue;
            return file.Error();
        }
        SiblingTempFile made(std::move(folder), std::move(name), std::move(path), std::move(file).Value());
        made.folderStatus_ = status;
        return made;
    }
    return util::Error(fmt::format("temporary file in {}: no free name", where.folderPath));
}

util::Result<SiblingTempFile> SiblingTempFile::Reuse(const FileLocation& where, const std::string& name) {
    util::Fd folder(::fcntl(where.folder.Get(), F_DUPFD_CLOEXEC, 0));
    if (!folder.Valid()) return util::Error::FromErrno("dup", where.folderPath, errno);
    std::string path = FileLocation{util::Fd(), where.folderPath, name}.Path();
    // Opened by name each time, never through a descriptor kept from the last
    // use: a tool may have put a file of its own in its place. Emptied, so
    // that nothing of an earlier image is left in it.
    util::Result<util::Fd> file = OpenAt(folder.Get(), name, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK, 0600, path);
    if (!file) return file.Error();
    struct stat status {};
    if (::fstat(file->Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return util::Error(path + ": not a file of ours");
    // A tool's file put in its place has the tool's mode: the cache's files are ours alone.
    if ((status.st_mode & 07777) != 0600 && ::fchmod(file->Get(), 0600) != 0) {
        return util::Error::FromErrno("chmod", path, errno);
    }
    SiblingTempFile reused(std::move(folder), name, std::move(path), std::move(file).Value());
    reused.reused_ = true;
    return reused;
}

std::string WorkingCopyStem() { return fmt::format("{}{}-{}", kWorkingCopyPrefix, ::getpid(), RandomSuffix()); }

SiblingTempFile::SiblingTempFile(SiblingTempFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      committed_(std::exchange(other.committed_, true)),
      reused_(other.reused_),
      folderStatus_(other.folderStatus_) {}

SiblingTempFile::~SiblingTempFile() {
    if (committed_ || !folder_.Valid()) return;
    if (!reused_) {
        ::unlinkat(folder_.Get(), name_.c_str(), 0);
        return;
    }
    // Emptied where it is (no copy of the image stays in the cache), kept for the next use.
    const util::Fd emptied(
        ::openat(folder_.Get(), name_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!emptied.Valid() || ::fchmod(emptied.Get(), 0600) != 0) ::unlinkat(folder_.Get(), name_.c_str(), 0);
}

util::Error SiblingTempFile::CopyFrom(int from, const std::string& sourceName) {
    if (::lseek(from, 0, SEEK_SET) < 0) return util::Error::FromErrno("seek", sourceName, errno);
    return util::CopyContents(from, file_.Get(), sourceName, path_);
}

void SiblingTempFile::RemoveToolLeftovers() const {
    util::Fd listing(::openat(folder_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid()) return;
    struct CloseDir {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    const std::unique_ptr<DIR, CloseDir> folder(::fdopendir(listing.Get()));
    if (!folder) return;
    (void)listing.Release();
    const std::string hidden = "." + name_;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view entryName = entry->d_name;
        if (entryName == name_) continue;
        if (entryName.starts_with(name_) || entryName.starts_with(hidden)) leftovers.emplace_back(entryName);
    }
    for (const auto& leftover : leftovers) ::unlinkat(folder_.Get(), leftover.c_str(), 0);
}

util::Result<util::Fd> SiblingTempFile::Open() const {
    return OpenAt(folder_.Get(), name_, O_RDONLY | O_NONBLOCK, 0, path_);
}

Ownership SiblingTempFile::TakeOwnerOf(const struct stat& like) {
    struct stat status {};
    if (::fstat(file_.Get(), &status) == 0 && status.st_uid == like.st_uid && status.st_gid == like.st_gid) {
        return Ownership::Kept;
    }
    if (::fchown(file_.Get(), like.st_uid, like.st_gid) == 0) return Ownership::Kept;
    // Which of the two may not be had: an account may keep its own user and
    // still not give the file a group it is not in.
    if (::fchown(file_.Get(), like.st_uid, static_cast<gid_t>(-1)) != 0) return Ownership::AccountNotKept;
    return Ownership::GroupNotKept;
}

util::Error SiblingTempFile::CommitOver(const FileLocation& target, const struct stat& like) {
    // Everything through the descriptor we created: in a folder others may
    // write to, the name may lead elsewhere by now.
    const util::Fd& file = file_;
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return util::Error::FromErrno("stat", path_, errno);
    if (!S_ISREG(status.st_mode)) return util::Error(path_ + ": not a regular file");
    // The owner first: changing it clears set-user-ID bits that fchmod then
    // sets again. A file that would change hands is not replaced at all.
    if (TakeOwnerOf(like) != Ownership::Kept) {
        return util::Error(path_ + ": the owner and group of the file could not be kept",
                           std::make_error_code(std::errc::operation_not_permitted));
    }
    if (::fchmod(file.Get(), like.st_mode & 07777) != 0) return util::Error::FromErrno("chmod", path_, errno);
    // Photo managers and backups sort by modification time: keep it.
    const struct timespec times[2] = {like.st_atim, like.st_mtim};
    if (::futimens(file.Get(), times) != 0) return util::Error::FromErrno("utimes", path_, errno);
    if (util::Error error = util::sys::Fsync(file.Get(), path_)) return error;
    // The name must still be our file: what is renamed over the image is
    // what we wrote, never a file put in its place.
    struct stat named {};
    if (::fstatat(folder_.Get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != status.st_dev ||
        named.st_ino != status.st_ino) {
        return util::Error(path_ + ": replaced by another file before it could be committed");
    }
    if (util::Error error = [&] {
            const util::MutexLock turn(FolderTurn(folderStatus_));
            return util::sys::RenameAt(folder_.Get(), name_, target.folder.Get(), target.name, path_);
        }()) {
        return error;
    }
    committed_ = true;
    // The rename itself is made durable by flushing the folder.
    (void)::fsync(target.folder.Get());
    return util::Error();
}

bool IsWorkingCopyName(std::string_view name) {
    // The tools name their own temporary files after the file they work on,
    // with a dot before (pngquant-mod, advpng, advdef) or a suffix after
    // (advancecomp's advpng and advdef, which velk ran before it had its own).
    if (name.starts_with('.') && name.substr(1).starts_with(kWorkingCopyPrefix)) name.remove_prefix(1);
    if (!name.starts_with(kWorkingCopyPrefix)) return false;
    name.remove_prefix(kWorkingCopyPrefix.size());
    const auto dash = name.find('-');
    return dash != std::string_view::npos && dash > 0 &&
           name.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsStaleWorkingCopy(std::string_view name) {
    if (!IsWorkingCopyName(name)) return false;
    name.remove_prefix(name.find(kWorkingCopyPrefix) + kWorkingCopyPrefix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.find('-'), pid);
    if (ec != std::errc{} || pid <= 0) return false;
    if (pid == ::getpid()) return false;
    // Only a process that is gone for sure: one that runs, ours or another
    // user's, may still be working on it.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace task
