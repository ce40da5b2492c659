#include "app/util/grep_images.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "app/util/fd.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/sys.hpp"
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

// What a status call told of one entry, kept from the listing until the
// walk comes to the entry: error 0 when it was looked at and found.
// Only what the walk uses of it: a large folder's statuses stay small.
struct Looked {
    int error = -1;  // not looked at ahead: the walk calls for the status itself
    mode_t mode = 0;
    off_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// Below this many entries to look at, a folder is looked at by the walk's
// own thread: starting others would cost more than it saves.
constexpr std::size_t kLooksPerHelper = 256;
constexpr std::size_t kMostHelpers = 3;

// Part part of parts of which, in one piece: no two threads write next to
// each other.
void LookAt(int folderFd, const std::vector<FolderEntry>& entries, std::vector<Looked>& looked,
            const std::vector<std::size_t>& which, std::size_t part, std::size_t parts, const std::stop_token& stop) {
    const std::size_t end = which.size() * (part + 1) / parts;
    for (std::size_t i = which.size() * part / parts; i < end && !stop.stop_requested(); ++i) {
        struct stat status {};
        Looked& one = looked[which[i]];
        if (::fstatat(folderFd, entries[which[i]].name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            one.error = errno;
            continue;
        }
        one = Looked{0, status.st_mode, status.st_size, status.st_dev, status.st_ino};
    }
}

// The status of each listed entry that may be an image, or whose type the
// listing did not tell, looked at by a few threads at once in a large
// folder: the status calls are most of a walk's time, and they share the one
// descriptor of the folder, so no other folder is opened. Where no thread
// can be had, the walk's own thread looks at them all.
// A stop leaves the rest not looked at.
std::vector<Looked> LookAhead(int folderFd, const std::vector<FolderEntry>& entries, const std::stop_token& stop) {
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const unsigned char type = entries[i].type;
        if (type == DT_UNKNOWN || ((type == DT_REG || type == DT_LNK) && HasImageExtension(entries[i].name))) {
            which.push_back(i);
        }
    }
    std::vector<Looked> looked;
    if (which.empty()) return looked;
    looked.resize(entries.size());
    const std::size_t parts = std::min(kMostHelpers + 1, which.size() / kLooksPerHelper + 1);
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    std::size_t part = 1;
    for (; part < parts; ++part) {
        try {
            helpers.emplace_back([&, part, parts] { LookAt(folderFd, entries, looked, which, part, parts, stop); });
        } catch (const std::system_error&) {
            break;
        }
    }
    LookAt(folderFd, entries, looked, which, 0, parts, stop);
    // The parts no thread took.
    for (std::size_t rest = part; rest < parts; ++rest) LookAt(folderFd, entries, looked, which, rest, parts, stop);
    helpers.clear();
    return looked;
}

class ImageWalk {
public:
    ImageWalk(ImageSearch& found, const std::function<bool(std::string_view)>& pick, const std::stop_token& stop,
              const SearchProgress& progress, std::span<const FolderKey> skip)
        : found_(found),
          pick_(pick),
          stop_(stop),
          progress_(progress),
          skip_(skip),
          nextTell_(std::max<std::size_t>(progress.every, 1)) {}

    void Root(const std::string& root) {
        if (stop_.stop_requested()) return;
        // The system would read the path only up to the NUL: another file.
        if (root.find('\0') != std::string::npos) return;
        struct stat status {};
        if (::lstat(root.c_str(), &status) != 0) return;
        // A link the user named (~/Pictures pointing to another disk) means
        // its folder, as the folder picker shows it; links met further down
        // are never followed, so no walk can loop or leave the named folders.
        struct stat target {};
        const bool linkToFolder =
            S_ISLNK(status.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        if (!S_ISDIR(status.st_mode) && !linkToFolder) {
            if (MayBeImage(status.st_mode) && HasImageExtension(root.substr(root.find_last_of('/') + 1))) {
                found_.images[root] = InfoOf(status);
                counted();
            }
            return;
        }
        Fd folder = OpenChild(AT_FDCWD, root.c_str(), linkToFolder ? 0 : O_NOFOLLOW, root);
        if (!folder.Valid()) {
            (void)problem(root, "open", errno);
            return;
        }
        (void)Folder(std::move(folder), util::CleanSlashPath(root));
    }

private:
    // After each image found: tells the count when it is due. Below the next
    // count due this is one comparison; past it, a look at the clock until
    // the interval has passed.
    void counted() {
        if (!progress_.tell) return;
        const std::size_t found = found_.images.size();
        if (found < nextTell_) return;
        const auto now = std::chrono::steady_clock::now();
        if (told_ && now - lastTold_ < progress_.interval) return;
        progress_.tell(found);
        told_ = true;
        lastTold_ = now;
        nextTell_ = found + std::max<std::size_t>(progress_.every, 1);
    }

    // One folder on the way down: its entries, the next to look at, and
    // what tells it from another folder when the walk comes back up to it.
    struct Level {
        std::vector<FolderEntry> entries;
        std::vector<Looked> looked;  // by entry, or none
        std::size_t next = 0;
        dev_t device = 0;
        ino_t inode = 0;
        std::size_t pathLength = 0;  // of the walk's path while in this folder
    };

    // Records what could not be examined; false, for the caller to pass on.
    bool problem(const std::string& path, std::string_view operation, int errnum) {
        found_.problems.push_back(WalkProblem{path, Error::FromErrno(operation, path, errnum)});
        return false;
    }

    // Lists the folder open at folder (whose path is path) onto the levels.
    bool enter(const Fd& folder, const std::string& path, std::vector<Level>& levels) {
        Level level;
        struct stat status {};
        if (::fstat(folder.Get(), &status) != 0) return problem(path, "stat", errno);
        const FolderKey key{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        if (std::find(skip_.begin(), skip_.end(), key) != skip_.end()) return false;
        if (!ListFolder(folder.Get(), level.entries, stop_)) {
            if (stop_.stop_requested()) return false;
            return problem(path, "read", errno != 0 ? errno : EIO);
        }
        level.looked = LookAhead(folder.Get(), level.entries, stop_);
        level.device = status.st_dev;
        level.inode = status.st_ino;
        level.pathLength = path.size();
        levels.push_back(std::move(level));
        return true;
    }

    // Walks the tree under the open folder, depth first, without recursion:
    // one folder open at a time, going down by name and up by "..", checked
    // to be the folder it came from. A folder or entry that cannot be
    // examined is recorded and passed by; the walk goes on with the rest.
    // False on a stop, or when the way back up is lost: the walk of the root
    // ends there.
    bool Folder(Fd folder, std::string path) {
        std::vector<Level> levels;
        if (!enter(folder, path, levels)) return false;
        while (!levels.empty()) {
            if (stop_.stop_requested()) return false;
            Level& level = levels.back();
            if (level.next == level.entries.size()) {
                levels.pop_back();
                if (levels.empty()) return true;
                path.resize(levels.back().pathLength);
                Fd parent = OpenChild(folder.Get(), "..", 0, path);
                struct stat status {};
                if (!parent.Valid()) return problem(path, "open", errno);
                if (::fstat(parent.Get(), &status) != 0) return problem(path, "stat", errno);
                if (status.st_dev != levels.back().device || status.st_ino != levels.back().inode) {
                    found_.problems.push_back(WalkProblem{path, Error(path + ": moved while it was searched")});
                    return false;
                }
                folder = std::move(parent);
                continue;
            }
            const std::size_t index = level.next++;
            // Moved out: the level's list may move as the walk goes down.
            const FolderEntry entry = std::move(level.entries[index]);
            const std::string& name = entry.name;
            // The folder listing already tells files from folders: only images
            // and entries of unknown type need a status call of their own.
            const bool image = HasImageExtension(name);
            const bool picked = pick_ && entry.type != DT_DIR && pick_(name);
            if (entry.type != DT_DIR && entry.type != DT_UNKNOWN && ((!image && !picked) || NeverAnImage(entry.type))) {
                continue;
            }
            bool isFolder = entry.type == DT_DIR;
            struct stat status {};
            if (!isFolder) {
                const Looked ahead = index < level.looked.size() ? level.looked[index] : Looked{};
                int error = ahead.error;
                if (error == 0) {
                    status.st_mode = ahead.mode;
                    status.st_size = ahead.size;
                    status.st_dev = ahead.device;
                    status.st_ino = ahead.inode;
                } else if (error < 0) {
                    error = ::fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
                }
                if (error != 0) {
                    (void)problem(JoinClean(path, name), "stat", error);
                    continue;
                }
                isFolder = S_ISDIR(status.st_mode);
            }
            if (isFolder) {
                // A hidden folder (a program's settings, caches, a trash) is
                // no place of the owner's pictures: walked only when named.
                if (name.starts_with('.')) continue;
                // Listed before the walk goes in: a folder that cannot be
                // opened or read is passed by, and its siblings still walked.
                std::string childPath = JoinClean(path, name);
                Fd child = OpenChild(folder.Get(), name.c_str(), O_NOFOLLOW, childPath);
                if (!child.Valid()) {
                    (void)problem(childPath, "open", errno);
                    continue;
                }
                if (!enter(child, childPath, levels)) {
                    if (stop_.stop_requested()) return false;
                    continue;
                }
                folder = std::move(child);
                path = std::move(childPath);
            } else if (picked && S_ISREG(status.st_mode)) {
                found_.picked.push_back(JoinClean(path, name));
            } else if (image && MayBeImage(status.st_mode)) {
                // Nearly always after every path found so far: no search
                // from the top of a map of a hundred thousand paths.
                found_.images.insert_or_assign(found_.images.end(), JoinClean(path, name), InfoOf(status));
                counted();
            }
        }
        return true;
    }

    // Through the system-call seam, so that a test can make one open fail
    // (the process's own limit of open files would starve the sanitizers).
    static Fd OpenChild(int folderFd, const char* name, int flags, const std::string& shownPath) {
        if (const int injected = sys::InjectedErrno(sys::Call::Open, shownPath)) {
            errno = injected;
            return Fd();
        }
        for (;;) {
            const int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
            if (fd >= 0 || errno != EINTR) return Fd(fd);
        }
    }

    ImageSearch& found_;
    const std::function<bool(std::string_view)>& pick_;
    const std::stop_token& stop_;
    const SearchProgress& progress_;
    const std::span<const FolderKey> skip_;
    std::size_t nextTell_;
    bool told_ = false;
    std::chrono::steady_clock::time_point lastTold_;
};

}  // namespace

ImageSearch SearchImages(const std::vector<std::string>& paths, const std::function<bool(std::string_view)>& pick,
                         const std::stop_token& stop, const SearchProgress& progress, std::span<const FolderKey> skip) {
    ImageSearch found;
    ImageWalk walk(found, pick, stop, progress, skip);
    for (const auto& path : paths) walk.Root(path);
    return found;
}

}  // namespace util
