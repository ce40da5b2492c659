/*
 * Reads a folder's entries through a descriptor that stays the caller's, and tells image names by
 * their extension.
 */
#include "app/util/folder_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/util/text.hpp"

namespace util {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool HasImageExtension(std::string_view name) {
    // The last dot decides: "a.png.txt" gives ".txt" and is refused, while a bare ".png" passes.
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot);
    return EqualFoldAscii(extension, ".png") || EqualFoldAscii(extension, ".jpg") || EqualFoldAscii(extension, ".jpeg");
}

// Appends to entries without clearing them and sorts only on success, so after false the list may
// be partial and unordered.
bool ListFolder(int folderFd, std::vector<FolderEntry>& entries, const std::stop_token& stop) {
    // fdopendir takes the descriptor over, so hand it a duplicate.
    const int listing = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return false;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return false;
    }
    // readdir returns null both at the end and on an error; errno, cleared beforehand, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (stop.stop_requested()) return false;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(FolderEntry{std::string{name}, entry->d_type});
    }
    if (errno != 0) return false;
    std::sort(entries.begin(), entries.end());
    return true;
}

}  // namespace util
