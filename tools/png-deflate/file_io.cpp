#include "tools/png-deflate/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/util/fd.hpp"
#include "app/util/sys.hpp"
#include "tools/png-deflate/limits.hpp"

namespace png_deflate {

namespace {

// The temporary file's path while it exists, for the signal handler: a fixed
// buffer, set before the file is made and cleared after it is gone or renamed.
// Only this thread writes it; the handler only reads it.
char pendingTemporary[PATH_MAX + 16];
volatile sig_atomic_t temporaryPending = 0;

void removeTemporaryAndDie(int signal) {
    if (temporaryPending) ::unlink(pendingTemporary);
    // Ends the program as the signal would have: the default action, raised again.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
        temporaryPending = 0;
    }

    // mkostemp on the pattern; the signal handler knows of the file before it exists.
    util::Fd Create(std::string pattern) {
        if (pattern.size() >= sizeof pendingTemporary) {
            errno = ENAMETOOLONG;
            return util::Fd();
        }
        path_ = std::move(pattern);
        sigset_t all;
        sigset_t before;
        ::sigfillset(&all);
        // The name is only known once mkostemp has made the file: signals wait meanwhile.
        ::pthread_sigmask(SIG_BLOCK, &all, &before);
        util::Fd file(::mkostemp(path_.data(), O_CLOEXEC));
        if (file.Valid()) {
            std::memcpy(pendingTemporary, path_.c_str(), path_.size() + 1);
            temporaryPending = 1;
        } else {
            path_.clear();
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return file;
    }
    const std::string& Path() const { return path_; }
    void Renamed() {
        temporaryPending = 0;
        path_.clear();
    }

private:
    std::string path_;
};

}  // namespace

util::Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
    const util::Result<util::Fd> file = util::sys::Open(path, O_RDONLY);
    if (!file) return file.Error();
    struct stat status {};
    if (::fstat(file->Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return util::Error(fmt::format("{}: not a regular file", path));
    if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) {
        return util::Error(fmt::format("{}: larger than {} bytes", path, kMaxFileBytes));
    }
    // One byte more than the size, to notice a file that grew meanwhile.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
    const ssize_t got = util::ReadAt(file->Get(), {reinterpret_cast<char*>(bytes.data()), bytes.size()}, 0);
    if (got < 0) return util::Error::FromErrno("read", path, errno);
    if (static_cast<std::size_t>(got) != bytes.size() - 1) {
        return util::Error(fmt::format("{}: changed while being read", path));
    }
    bytes.pop_back();
    return bytes;
}

util::Error ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) != 0) return util::Error::FromErrno("stat", path, errno);

    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // Hidden, and not ending in .png, so that a folder walk meanwhile passes it by.
    TemporaryFile temporary;
    const util::Fd file = temporary.Create((folder / ("." + target.filename().string() + ".XXXXXX")).string());
    if (!file.Valid()) return util::Error::FromErrno("create a temporary file beside", path, errno);
    const std::string& shown = temporary.Path();

    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (util::Error error = util::sys::WriteAll(file.Get(), content, shown)) return error;
    // The owner first: changing it clears set-user-ID bits that fchmod then sets
    // again. Only root may give a file away; a group of ours is still ours to keep.
    if (::fchown(file.Get(), existing.st_uid, existing.st_gid) != 0) {
        (void)::fchown(file.Get(), static_cast<uid_t>(-1), existing.st_gid);
    }
    if (::fchmod(file.Get(), existing.st_mode & 07777) != 0) return util::Error::FromErrno("chmod", shown, errno);
    if (util::Error error = util::sys::Fsync(file.Get(), shown)) return error;
    // Flushed before the rename, a crash leaves the old file or the whole new
    // one. The folder is not flushed after it: that would only settle which of
    // the two, and the service, which runs us on a working copy, flushes its
    // own rename of the result.
    if (util::Error error = util::sys::RenameAt(AT_FDCWD, shown, AT_FDCWD, path, shown)) return error;
    temporary.Renamed();
    return {};
}

void InstallCleanupOnSignals() {
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndDie;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace png_deflate
