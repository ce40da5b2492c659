#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/cfg/slash_path.hpp"
#include "app/util/fd.hpp"
#include "app/util/files.hpp"

namespace util {
namespace {

bool HasImageExtension(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return false;
    std::string extension{name.substr(dot)};
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg";
}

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

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Names of a folder's entries in ascending byte order, or false when the
// folder cannot be listed.
bool ListFolder(int folderFd, std::vector<std::string>& names) {
    // fdopendir takes the descriptor over, so hand it a duplicate.
    const int listing = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return false;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
}

class ImageWalk {
public:
    explicit ImageWalk(std::map<std::string, FileInfo>& found) : found_(found) {}

    void Root(const std::string& root) {
        struct stat status{};
        if (::lstat(root.c_str(), &status) != 0) return;
        if (!S_ISDIR(status.st_mode)) {
            if (HasImageExtension(root.substr(root.find_last_of('/') + 1))) found_[root] = InfoOf(status);
            return;
        }
        const Fd folder = OpenFile(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!folder.Valid()) return;
        (void)Folder(folder.Get(), conf::CleanSlashPath(root));
    }

private:
    // False when an entry could not be examined: the whole walk of the root stops.
    bool Folder(int folderFd, const std::string& cleanPath) {
        std::vector<std::string> names;
        if (!ListFolder(folderFd, names)) return false;
        for (const auto& name : names) {
            struct stat status{};
            if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
            const std::string path = JoinClean(cleanPath, name);
            if (S_ISDIR(status.st_mode)) {
                const Fd child = OpenChild(folderFd, name);
                if (!child.Valid() || !Folder(child.Get(), path)) return false;
            } else if (HasImageExtension(name)) {
                found_[path] = InfoOf(status);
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

    std::map<std::string, FileInfo>& found_;
};

}  // namespace

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths) {
    std::map<std::string, FileInfo> found;
    ImageWalk walk(found);
    for (const auto& path : paths) walk.Root(path);
    return found;
}

}  // namespace util
