/*
 * Decides by name and by status call whether a path is an image file worth waiting for.
 */
#include "app/watch/arrival.hpp"

#include <sys/stat.h>

#include "app/util/folder_entries.hpp"

namespace watch {

bool IsArrivalName(std::string_view name) {
    if (name.empty() || name.starts_with('.')) return false;
    if (name.ends_with(".part") || name.ends_with(".crdownload") || name.ends_with('~')) return false;
    return util::HasImageExtension(name);
}

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat status {};
    // A NUL would cut the path short at c_str and stamp another file. lstat does not follow a
    // link, so a link fails the regular file test.
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                     static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace watch
