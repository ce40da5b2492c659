#include "app/util/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/util/fd.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/sys.hpp"

namespace util {
namespace {

// O_NONBLOCK: a FIFO named like a folder must not hold the listing up.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;

std::int64_t CountImages(int folderFd) {
    std::vector<FolderEntry> entries;
    if (!ListFolder(folderFd, entries)) return -1;
    std::int64_t images = 0;
    for (const auto& [name, type] : entries) {
        if (!HasImageExtension(name)) continue;
        if (type == DT_REG || type == DT_LNK) {
            ++images;
        } else if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
                ++images;
            }
        }
    }
    return images;
}

}  // namespace

Result<SubfolderListing> ListSubfolders(const std::string& folder, std::size_t limit, bool withHidden) {
    if (folder.find('\0') != std::string::npos) return Error::FromErrno("open", folder, ENOENT);
    auto opened = sys::Open(folder, kFolderFlags);
    if (!opened) return opened.Error();
    std::vector<FolderEntry> entries;
    if (!ListFolder(opened->Get(), entries)) return Error::FromErrno("read", folder, errno != 0 ? errno : EIO);
    SubfolderListing listing;
    for (const auto& [name, type] : entries) {
        const bool hidden = name.starts_with('.');
        if (hidden && !withHidden) continue;
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
        struct stat status {};
        // Followed: a link to a folder is a folder to the person browsing.
        if (::fstatat(opened->Get(), name.c_str(), &status, 0) != 0 || !S_ISDIR(status.st_mode)) continue;
        // Past the limit only the fact counts: every further folder would
        // cost a listing of its own, and a long reply, for a picker.
        if (listing.folders.size() == limit) {
            listing.more = true;
            break;
        }
        const auto child =
            sys::OpenAt(opened->Get(), name, kFolderFlags, 0, (folder == "/" ? "" : folder) + "/" + name);
        listing.folders.push_back(Subfolder{name, child ? CountImages(child->Get()) : -1, hidden});
    }
    return listing;
}

}  // namespace util
