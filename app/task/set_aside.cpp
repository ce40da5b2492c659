/*
 * Keeps the bytes of a restored image's result for a while in a cache folder, and hands them back
 * when the same original is compressed again under the same settings. Both ways build the file
 * name from the original's hash and a hash of the settings key, so that name is the whole lookup
 * and no index is kept. Setting aside first clears out old entries; taking back opens the entry
 * and then unlinks it. A failure in either costs no more than the shortcut.
 */
#include "app/task/set_aside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <xxhash.h>

#include "app/img/compress.hpp"
#include "app/task/cache_names.hpp"
#include "app/util/log.hpp"

namespace task {
namespace {

const util::Logger& SetAsideLog() {
    static const util::Logger logger("SetAside");
    return logger;
}

// Other settings make another result.
std::string SetAsideName(const FileSum& original, std::string_view settings) {
    return cache_names::SetAsideName(original.hash, XXH3_64bits(settings.data(), settings.size()));
}

// Those put aside longer ago than kSetAsideFor, and temporaries of writes that stopped.
void DropStale(const CacheFolder& folder) {
    // Opened anew through "." because closedir closes the descriptor it was given; the folder's
    // own must stay open for the write that follows.
    const int fd = ::openat(folder.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const auto oldest = std::chrono::system_clock::now() - kSetAsideFor;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // A temporary must be past the same age, so one that another process is still writing is
        // left alone.
        if (!cache_names::IsSetAsideName(name) && !cache_names::IsTemporary(name)) continue;
        struct stat status {};
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto changed = std::chrono::system_clock::from_time_t(status.st_mtime);
        if (changed < oldest) ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

void SetAsideResult(const Cache& cache, int result, const FileSum& original, std::string_view settingsKey) {
    const util::Result<CacheFolder> folder = cache.OpenFolder(cache_names::kSetAside);
    if (!folder) {
        SetAsideLog().Warning("{}", folder.Error().Text());
        return;
    }
    DropStale(*folder);
    std::string bytes;
    char buffer[1 << 16];
    // The whole result is read before anything is written, so a failed read leaves no partial
    // entry. The descriptor still reads the old result although the restore has already renamed
    // the original over its path.
    for (off_t at = 0;;) {
        const ssize_t got = util::ReadAt(result, buffer, at);
        if (got < 0) {
            SetAsideLog().Warning("{}", util::Error::FromErrno("read", "the result put aside", errno).Text());
            return;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    if (util::Error error = ReplaceCacheFile(*folder, SetAsideName(original, settingsKey), bytes)) {
        SetAsideLog().Warning("{}", error.Text());
    }
}

std::optional<util::Fd> TakeBackSetAside(const Cache& cache, const FileSum& original, std::string_view settingsKey) {
    // Most compressions find no such folder: one status call, nothing made.
    struct stat status {};
    if (::stat(cache.FolderPath(cache_names::kSetAside).c_str(), &status) != 0) return std::nullopt;
    const util::Result<CacheFolder> folder = cache.OpenFolder(cache_names::kSetAside);
    if (!folder) return std::nullopt;
    const std::string name = SetAsideName(original, settingsKey);
    util::Result<util::Fd> file = util::OpenPrivateFile(*folder, name, O_RDONLY, util::LooseFile::Refuse);
    // Age is not looked at here: an entry past kSetAsideFor is still given if no later setting
    // aside has dropped it.
    if (!file) return std::nullopt;
    // Taken back once: a compression that fails after this runs the tools next time.
    ::unlinkat(folder->fd.Get(), name.c_str(), 0);
    return std::move(file).Value();
}

}  // namespace task
