/*
 * Opens or makes folders and files meant for the effective user alone, and checks them through
 * their descriptors rather than their names, so that what was checked is what gets used. An opened
 * folder is the base of the *at calls for what lies inside it, so renaming its path later cannot
 * redirect them. An existing item's owner is checked before its mode is changed, and failures
 * return as errors that carry the path.
 */
#include "app/util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/util/copy_file.hpp"
#include "app/util/sys.hpp"

namespace util {
namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

Error Refused(const std::string& path, std::string_view why) { return Error(fmt::format("{}: {}", path, why)); }

std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // Empty means there is no parent to make: "cache" lies in the working directory and "/cache"
    // in the root, while "/a/b" gives "/a".
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

// Makes the folder 0700 when others may enter it; fchmod on what we opened,
// so a name swapped meanwhile is not what changes.
Error TightenFolder(int fd, const struct stat& status, const std::string& path) {
    // Mode 0755 leaves 0055 here and is tightened; 0700 leaves 0 and needs no call.
    if ((status.st_mode & kOthersBits) == 0) return Error();
    if (::fchmod(fd, 0700) != 0) return Error::FromErrno("chmod", path, errno);
    return Error();
}

Result<struct stat> StatusOf(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Error::FromErrno("stat", path, errno);
    return status;
}

// Loops on a name that appears or goes between our two calls.
constexpr int kRaceRetries = 8;

}  // namespace

std::string ShownPath(const PrivateFolder& folder, const std::string& name) {
    if (folder.path.empty() || folder.path.back() == '/') return folder.path + name;
    return folder.path + "/" + name;
}

Result<PrivateFolder> OpenPrivateFolder(const std::string& path) {
    Result<Fd> opened = sys::Open(path, O_RDONLY | O_DIRECTORY);
    if (!opened && opened.Error().Code() == std::errc::no_such_file_or_directory) {
        if (const std::string parent = ParentOf(path); !parent.empty()) {
            if (Error error = MakeFolderChain(parent, 0777)) return error;
        }
        // EEXIST means that someone made the folder since the open above; the second open and the
        // checks below then treat it like any existing one.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno("mkdir", path, errno);
        opened = sys::Open(path, O_RDONLY | O_DIRECTORY);
    }
    if (!opened) return opened.Error();
    const Result<struct stat> status = StatusOf(opened->Get(), path);
    if (!status) return status.Error();
    // In a sticky folder, other ordinary users cannot remove or rename our entries. So /tmp, mode
    // 1777 and owned by root, passes both tests below unchanged, while another account's 0755
    // folder is refused and our own becomes 0700.
    const bool shared = (status->st_mode & S_ISVTX) != 0;
    if (status->st_uid != ::geteuid() && !shared) return Refused(path, "belongs to another account");
    if (status->st_uid == ::geteuid() && !shared) {
        if (Error error = TightenFolder(opened->Get(), *status, path)) return error;
    }
    return PrivateFolder{std::move(opened).Value(), path};
}

Result<PrivateFolder> OpenPrivateSubfolder(const PrivateFolder& parent, const std::string& name) {
    std::string path = ShownPath(parent, name);
    // O_NOFOLLOW guards only the last component, so name should be a single one; the parent is
    // already fixed by its descriptor.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    // Made only when missing: a mkdir of one that is there still takes the
    // parent's lock, which every compression's record waits for.
    Result<Fd> opened = sys::OpenAt(parent.fd.Get(), name, kFlags, 0, path);
    if (!opened && opened.Error().Code() == std::errc::no_such_file_or_directory) {
        if (::mkdirat(parent.fd.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
            return Error::FromErrno("mkdir", path, errno);
        }
        opened = sys::OpenAt(parent.fd.Get(), name, kFlags, 0, path);
    }
    if (!opened) return opened.Error();
    const Result<struct stat> status = StatusOf(opened->Get(), path);
    if (!status) return status.Error();
    if (status->st_uid != ::geteuid()) return Refused(path, "belongs to another account");
    // Others may have put anything in it: not ours to trust any more.
    if ((status->st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refused(path, "writable by others");
    // Only folders that nobody else could write to get this far: 0755 becomes 0700, whereas 0775
    // was refused above.
    if (Error error = TightenFolder(opened->Get(), *status, path)) return error;
    return PrivateFolder{std::move(opened).Value(), std::move(path)};
}

Result<Fd> OpenPrivateFile(const PrivateFolder& folder, const std::string& name, int flags, LooseFile loose) {
    const std::string path = ShownPath(folder, name);
    // The first open goes without O_CREAT and O_EXCL, so a file that exists is opened and checked,
    // and only a missing one leads to the exclusive create.
    const bool create = (flags & O_CREAT) != 0;
    // Without O_NONBLOCK a named pipe planted there would hold the open up.
    const int openFlags = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK;
    // Another pass happens only when the name was missing at the first open and present at the
    // second; every other outcome returns.
    for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
        Result<Fd> opened = sys::OpenAt(folder.fd.Get(), name, openFlags, 0, path);
        // With O_NOFOLLOW a link at name gives ELOOP, which is put in plainer words here.
        if (!opened && opened.Error().Code() == std::errc::too_many_symbolic_link_levels) {
            return Refused(path, "is a symbolic link");
        }
        if (!opened && create && opened.Error().Code() == std::errc::no_such_file_or_directory) {
            Result<Fd> made = sys::OpenAt(folder.fd.Get(), name, openFlags | O_CREAT | O_EXCL, 0600, path);
            // Made by someone else between the two calls: look at it again.
            if (!made && made.Error().Code() == std::errc::file_exists) continue;
            if (!made) return made.Error();
            // The umask may have taken more than we meant.
            if (::fchmod(made->Get(), 0600) != 0) return Error::FromErrno("chmod", path, errno);
            // O_EXCL proves that this call made the file, so it skips the type and owner checks
            // below.
            return made;
        }
        if (!opened) return opened.Error();
        const Result<struct stat> status = StatusOf(opened->Get(), path);
        if (!status) return status.Error();
        if (!S_ISREG(status->st_mode)) return Refused(path, "not a regular file");
        if (status->st_uid != ::geteuid()) return Refused(path, "belongs to another account");
        // The mask takes in the set-id and sticky bits too, and the match must be exact: 0644 and
        // 04600 count as loose, and so does 0400, though it is narrower.
        if ((status->st_mode & 07777) != 0600) {
            if (loose == LooseFile::Refuse)
                return Refused(path, fmt::format("mode {:04o}, not 0600", status->st_mode & 07777));
            if (::fchmod(opened->Get(), 0600) != 0) return Error::FromErrno("chmod", path, errno);
        }
        return opened;
    }
    return Refused(path, "keeps changing under us");
}

Result<Fd> CreateFreshPrivateFile(const PrivateFolder& folder, const std::string& name) {
    const std::string path = ShownPath(folder, name);
    for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
        Result<Fd> made = sys::OpenAt(folder.fd.Get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, path);
        if (made) {
            // Modes are cut by the umask at creation: 0600 under umask 0277 would leave 0400.
            if (::fchmod(made->Get(), 0600) != 0) return Error::FromErrno("chmod", path, errno);
            return made;
        }
        // O_EXCL reports file_exists for a link as well, even a dangling one, so whatever holds
        // the name is removed and the create tried again. ENOENT from the removal means that it
        // went by itself; a directory there makes the removal fail and ends the loop with that
        // error.
        if (made.Error().Code() != std::errc::file_exists) return made.Error();
        // unlinkat removes a link itself, never what it points at.
        if (::unlinkat(folder.fd.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return Error::FromErrno("remove", path, errno);
        }
    }
    return Refused(path, "keeps coming back");
}

}  // namespace util
