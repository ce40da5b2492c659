#include "app/task/cache_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/cfg/slash_path.hpp"
#include "app/util/files.hpp"
#include "app/util/sys.hpp"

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

std::string CacheLayout::FolderPath(std::string_view kind) const { return conf::JoinSlashPath(cacheDir_, kind); }

util::Result<CacheFolder> CacheLayout::OpenFolder(std::string_view kind) const {
    std::string path = FolderPath(kind);
    if (util::Error error = MakeParents(path)) return error;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return util::Error::FromErrno("mkdir", path, errno);
    util::Result<util::Fd> opened = util::sys::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) return opened.Error();
    struct stat status{};
    if (::fstat(opened->Get(), &status) != 0) return util::Error::FromErrno("stat", path, errno);
    if (status.st_uid != ::geteuid()) {
        return util::Error(fmt::format("cache folder {}: belongs to another user", path));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return util::Error(fmt::format("cache folder {}: writable by others", path));
    }
    return CacheFolder{std::move(opened).Value(), std::move(path)};
}

util::Result<util::Fd> CreateCacheFile(const CacheFolder& folder, const std::string& name) {
    return util::sys::OpenAt(folder.fd.Get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600,
                             conf::JoinSlashPath(folder.path, name));
}

util::Error ReplaceCacheFile(const CacheFolder& folder, const std::string& name, std::string_view bytes) {
    const std::string temporary = name + ".tmp";
    const std::string shown = conf::JoinSlashPath(folder.path, name);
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

}  // namespace task
