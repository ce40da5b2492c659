/*
 * Names cache files by the base64 of a path, opens the cache's private folders and replaces files
 * in them in one step. Each folder is reached through the root, which is opened first, and the
 * file functions then work relative to the opened folder's descriptor rather than a path. The
 * layout object holds nothing but the cache folder's path.
 */
#include "app/task/cache_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "app/util/slash_path.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each thread seeds a generator of its own, so concurrent calls need no lock.
std::uint64_t RandomNumber() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

}  // namespace

// Three bytes make 24 bits, cut into four 6-bit indexes: "abc" is 0x616263, indexes 24, 22, 9 and
// 35, so "YWJj". An empty path gives an empty name.
std::string CacheName(std::string_view path) {
    std::string name;
    name.reserve((path.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= path.size(); i += 3) {
        // The casts keep a byte above 0x7F from spreading its sign bits over the group where char
        // is signed.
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
        // One or two bytes are left, with zeros for the missing bits: "a" gives indexes 24 and 16,
        // then padding, so "YQ==".
        std::uint32_t group = std::uint32_t{static_cast<unsigned char>(path[i])} << 16;
        if (rest == 2) group |= std::uint32_t{static_cast<unsigned char>(path[i + 1])} << 8;
        name += kAlphabet[(group >> 18) & 63];
        name += kAlphabet[(group >> 12) & 63];
        name += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        name += '=';
    }
    return name;
}

std::string CacheLayout::FolderPath(std::string_view kind) const { return util::JoinSlashPath(cacheDir_, kind); }

util::Result<CacheFolder> CacheLayout::OpenRoot() const { return util::OpenPrivateFolder(cacheDir_); }

util::Result<CacheFolder> CacheLayout::OpenFolder(std::string_view kind) const {
    const util::Result<CacheFolder> root = OpenRoot();
    if (!root) return root.Error();
    util::Result<CacheFolder> folder = util::OpenPrivateSubfolder(*root, std::string{kind});
    // Named as the layout names it, whatever way the cache folder was written.
    if (folder) folder->path = FolderPath(kind);
    return folder;
}

util::Result<util::Fd> CreateCacheFile(const CacheFolder& folder, const std::string& name) {
    return util::CreateFreshPrivateFile(folder, name);
}

util::Error ReplaceCacheFile(const CacheFolder& folder, const std::string& name, std::string_view bytes) {
    // A name of its own: another thread or velk may be replacing the same file.
    const std::string temporary = fmt::format("{}.{:016x}.tmp", name, RandomNumber());
    const std::string shown = util::JoinSlashPath(folder.path, name);
    const util::Result<util::Fd> file = CreateCacheFile(folder, temporary);
    if (!file) return file.Error();
    util::Error error = util::sys::WriteAll(file->Get(), bytes, shown);
    // Flushed before the rename, or a crash could leave the final name on incomplete bytes.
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
