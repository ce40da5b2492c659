#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "app/cfg/slash_path.hpp"
#include "app/util/fd.hpp"
#include "app/util/files.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/text.hpp"

namespace util {
namespace {

FileInfo InfoOf(const struct stat& status) {
    return FileInfo{static_cast<std::int64_t>(status.st_size), S_ISDIR(status.st_mode), S_ISLNK(status.st_mode),
                    static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::string JoinClean(const std::string& cleanFolder, std::string_view name) {
    if (cleanFolder == ".") return std::string{name};
    if (cleanFolder == "/") return "/" + std::string{name};
    std::string joined = cleanFolder;
    joined += '/';
    joined += name;
    return joined;
}

// What may stand for an image: a file, or a link that Include resolves.
bool MayBeImage(mode_t mode) { return S_ISREG(mode) || S_ISLNK(mode); }

// Entry types that the listing names and that can never be images.
bool NeverAnImage(unsigned char type) { return type != DT_UNKNOWN && type != DT_REG && type != DT_LNK; }

class ImageWalk {
public:
    ImageWalk(ImageSearch& found, const std::function<bool(std::string_view)>& pick, const std::stop_token& stop)
        : found_(found), pick_(pick), stop_(stop) {}

    void Root(const std::string& root) {
        if (stop_.stop_requested()) return;
        // The system would read the path only up to the NUL: another file.
        if (root.find('\0') != std::string::npos) return;
        struct stat status{};
        if (::lstat(root.c_str(), &status) != 0) return;
        // A link the user named (~/Pictures pointing to another disk) means
        // its folder, as the folder picker shows it; links met further down
        // are never followed, so no walk can loop or leave the named folders.
        struct stat target{};
        const bool linkToFolder =
            S_ISLNK(status.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        if (!S_ISDIR(status.st_mode) && !linkToFolder) {
            if (MayBeImage(status.st_mode) && HasImageExtension(root.substr(root.find_last_of('/') + 1))) {
                found_.images[root] = InfoOf(status);
            }
            return;
        }
        const Fd folder = OpenFile(root.c_str(), O_RDONLY | O_DIRECTORY | (linkToFolder ? 0 : O_NOFOLLOW));
        if (!folder.Valid()) return;
        (void)Folder(folder.Get(), conf::CleanSlashPath(root));
    }

private:
    // False when an entry could not be examined, or on a stop: the whole walk of the root ends.
    bool Folder(int folderFd, const std::string& cleanPath) {
        std::vector<FolderEntry> entries;
        if (!ListFolder(folderFd, entries, stop_)) return false;
        for (const auto& [name, type] : entries) {
            if (stop_.stop_requested()) return false;
            // The folder listing already tells files from folders: only images
            // and entries of unknown type need a status call of their own.
            const bool image = HasImageExtension(name);
            const bool picked = pick_ && type != DT_DIR && pick_(name);
            if (type != DT_DIR && type != DT_UNKNOWN && ((!image && !picked) || NeverAnImage(type))) continue;
            const std::string path = JoinClean(cleanPath, name);
            if (type == DT_DIR) {
                const Fd child = OpenChild(folderFd, name);
                if (!child.Valid() || !Folder(child.Get(), path)) return false;
                continue;
            }
            struct stat status{};
            if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISDIR(status.st_mode)) {
                const Fd child = OpenChild(folderFd, name);
                if (!child.Valid() || !Folder(child.Get(), path)) return false;
            } else if (picked && S_ISREG(status.st_mode)) {
                found_.picked.push_back(path);
            } else if (image && MayBeImage(status.st_mode)) {
                found_.images[path] = InfoOf(status);
            }
        }
        return true;
    }

    static Fd OpenChild(int folderFd, const std::string& name) {
        for (;;) {
            const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 || errno != EINTR) return Fd(fd);
        }
    }

    ImageSearch& found_;
    const std::function<bool(std::string_view)>& pick_;
    const std::stop_token& stop_;
};

}  // namespace

ImageSearch SearchImages(const std::vector<std::string>& paths, const std::function<bool(std::string_view)>& pick,
                         const std::stop_token& stop) {
    ImageSearch found;
    ImageWalk walk(found, pick, stop);
    for (const auto& path : paths) walk.Root(path);
    return found;
}

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths) {
    return SearchImages(paths, nullptr).images;
}

}  // namespace util
