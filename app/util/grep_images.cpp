#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "app/cfg/slash_path.hpp"
#include "app/util/fd.hpp"
#include "app/util/files.hpp"
#include "app/util/text.hpp"

namespace util {
namespace {

bool HasImageExtension(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot);
    return EqualFoldAscii(extension, ".png") || EqualFoldAscii(extension, ".jpg") ||
           EqualFoldAscii(extension, ".jpeg");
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

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
    bool operator<(const Entry& other) const { return name < other.name; }
};

// A folder's entries in ascending byte order of their names, or false when
// the folder cannot be listed.
bool ListFolder(int folderFd, std::vector<Entry>& names) {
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
        if (name != "." && name != "..") names.push_back(Entry{std::string{name}, entry->d_type});
    }
    if (errno != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
}

// What may stand for an image: a file, or a link that Include resolves.
bool MayBeImage(mode_t mode) { return S_ISREG(mode) || S_ISLNK(mode); }

// Entry types that the listing names and that can never be images.
bool NeverAnImage(unsigned char type) { return type != DT_UNKNOWN && type != DT_REG && type != DT_LNK; }

class ImageWalk {
public:
    ImageWalk(ImageSearch& found, const std::function<bool(std::string_view)>& pick) : found_(found), pick_(pick) {}

    void Root(const std::string& root) {
        // The system would read the path only up to the NUL: another file.
        if (root.find('\0') != std::string::npos) return;
        struct stat status{};
        if (::lstat(root.c_str(), &status) != 0) return;
        if (!S_ISDIR(status.st_mode)) {
            if (MayBeImage(status.st_mode) && HasImageExtension(root.substr(root.find_last_of('/') + 1))) {
                found_.images[root] = InfoOf(status);
            }
            return;
        }
        const Fd folder = OpenFile(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!folder.Valid()) return;
        (void)Folder(folder.Get(), conf::CleanSlashPath(root));
    }

private:
    // False when an entry could not be examined: the whole walk of the root stops.
    bool Folder(int folderFd, const std::string& cleanPath) {
        std::vector<Entry> entries;
        if (!ListFolder(folderFd, entries)) return false;
        for (const auto& [name, type] : entries) {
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
};

}  // namespace

ImageSearch SearchImages(const std::vector<std::string>& paths, const std::function<bool(std::string_view)>& pick) {
    ImageSearch found;
    ImageWalk walk(found, pick);
    for (const auto& path : paths) walk.Root(path);
    return found;
}

std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths) {
    return SearchImages(paths, nullptr).images;
}

}  // namespace util
