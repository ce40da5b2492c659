#include "app/task/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "app/util/fd.hpp"
#include "app/util/files.hpp"

namespace task {
namespace {

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RandomSuffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

}  // namespace

std::string ResolvedFile(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

util::Error SyncFile(int fd, const std::string& name) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return util::Error::FromErrno("fsync", name, errno);
    }
    return util::Error();
}

SiblingTempFile::Made SiblingTempFile::CopyOf(const std::string& target, const std::string& source) {
    const util::Fd from = util::OpenFile(source.c_str(), O_RDONLY);
    if (!from.Valid()) return {std::nullopt, util::Error::FromErrno("open", source, errno)};
    const std::string folder = FolderOf(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = fmt::format("{}/.velk-{}.tmp", folder, RandomSuffix());
        const util::Fd to = util::OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!to.Valid()) {
            if (errno == EEXIST) continue;
            return {std::nullopt, util::Error::FromErrno("open", path, errno)};
        }
        SiblingTempFile file(std::move(path));
        if (util::Error error = util::CopyContents(from.Get(), to.Get(), source, file.Path())) {
            return {std::nullopt, error};
        }
        return {std::move(file), util::Error()};
    }
    return {std::nullopt, util::Error(fmt::format("temporary file beside {}: no free name", target))};
}

SiblingTempFile::SiblingTempFile(SiblingTempFile&& other) noexcept
    : path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

SiblingTempFile::~SiblingTempFile() {
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

util::Error SiblingTempFile::CommitOver(const std::string& target) {
    struct stat original{};
    if (::stat(target.c_str(), &original) != 0) return util::Error::FromErrno("stat", target, errno);
    // The tools may have replaced our file with one of their own: open it anew.
    const util::Fd file = util::OpenFile(path_.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!file.Valid()) return util::Error::FromErrno("open", path_, errno);
    if (::fchmod(file.Get(), original.st_mode & 07777) != 0) return util::Error::FromErrno("chmod", path_, errno);
    // Photo managers and backups sort by modification time: keep it.
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    if (::futimens(file.Get(), times) != 0) return util::Error::FromErrno("utimes", path_, errno);
    if (util::Error error = SyncFile(file.Get(), path_)) return error;
    if (::rename(path_.c_str(), target.c_str()) != 0) return util::Error::FromErrno("rename", path_, errno);
    committed_ = true;
    // The rename itself is made durable by flushing the folder.
    const util::Fd folder = util::OpenFile(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder.Valid()) (void)::fsync(folder.Get());
    return util::Error();
}

}  // namespace task
