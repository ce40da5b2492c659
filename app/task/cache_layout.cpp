#include "app/task/cache_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/cfg/slash_path.hpp"
#include "app/util/files.hpp"

namespace task {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The folders above a cache folder are made as any other (0777); only the
// cache folder itself is private.
util::Error MakeParents(const std::string& folder) {
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return util::Error();
    return util::MakeFolderChain(folder.substr(0, slash), 0777);
}

}  // namespace

std::string CacheName(std::string_view path) {
    std::string name;
    name.reserve((path.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= path.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(path[i])} << 16) |
                                    (std::uint32_t{static_cast<unsigned char>(path[i + 1])} << 8) |
                                    std::uint32_t{static_cast<unsigned char>(path[i + 2])};
        name += kAlphabet[(group >> 18) & 63];
        name += kAlphabet[(group >> 12) & 63];
        name += kAlphabet[(group >> 6) & 63];
        name += kAlphabet[group & 63];
    }
    const std::size_t rest = path.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{static_cast<unsigned char>(path[i])} << 16;
        if (rest == 2) group |= std::uint32_t{static_cast<unsigned char>(path[i + 1])} << 8;
        name += kAlphabet[(group >> 18) & 63];
        name += kAlphabet[(group >> 12) & 63];
        name += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        name += '=';
    }
    return name;
}

std::string CacheFolderPath(std::string_view kind) { return conf::JoinSlashPath(conf::Config.CacheDir, kind); }

CacheFolder OpenCacheFolder(std::string_view kind) {
    CacheFolder folder;
    folder.path = CacheFolderPath(kind);
    if (folder.error = MakeParents(folder.path); folder.error) return folder;
    if (::mkdir(folder.path.c_str(), 0700) != 0 && errno != EEXIST) {
        folder.error = util::Error::FromErrno("mkdir", folder.path, errno);
        return folder;
    }
    folder.fd = util::OpenFile(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder.fd.Valid()) {
        folder.error = util::Error::FromErrno("open", folder.path, errno);
        return folder;
    }
    struct stat status{};
    if (::fstat(folder.fd.Get(), &status) != 0) {
        folder.error = util::Error::FromErrno("stat", folder.path, errno);
    } else if (status.st_uid != ::geteuid()) {
        folder.error = util::Error(fmt::format("cache folder {}: belongs to another user", folder.path));
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        folder.error = util::Error(fmt::format("cache folder {}: writable by others", folder.path));
    }
    if (folder.error) folder.fd.Reset();
    return folder;
}

util::Fd CreateCacheFile(const CacheFolder& folder, const std::string& name) {
    for (;;) {
        const int fd = ::openat(folder.fd.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        if (fd >= 0 || errno != EINTR) return util::Fd(fd);
    }
}

}  // namespace task
