/*
 * Turns raw inotify events into the few that matter for the watched trees. Two maps are kept in
 * step: one by watch number, to place an event, and one by path, for tree folders only. AddTree
 * fills them, dropUnder and forget empty them, and Read hands each event to handle, which finds
 * its watch and calls back. One number may serve both as a tree folder and as the ancestor where
 * gone roots wait, so dropping one part must leave the other working.
 */
#include "app/watch/inotify_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/util/folder_entries.hpp"
#include "app/util/slash_path.hpp"

namespace watch {
namespace {

// A tree folder: what arrives in it, folders made or moved in and out, and
// itself going. Files made are told when closed; removals need no telling.
constexpr std::uint32_t kTreeMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Where a gone folder waits: a folder made or moved in, or the ancestor going too.
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string InFolder(const std::string& folder, std::string_view name) {
    std::string joined = folder;
    if (!joined.ends_with('/')) joined += '/';
    joined += name;
    return joined;
}

// A path that starts with folder but is not equal to it is longer, so the index stays in range.
// "/a/b" is under "/a" while "/ab" is not; "/" already ends with its slash.
bool UnderFolder(std::string_view path, std::string_view folder) {
    return path == folder || (path.starts_with(folder) && (folder.ends_with('/') || path[folder.size()] == '/'));
}

}  // namespace

util::Result<InotifyTree> InotifyTree::Open(std::optional<util::FolderKey> skip, std::size_t limit) {
    util::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.Valid()) return util::Error::FromErrno("inotify_init1", "", errno);
    return InotifyTree(std::move(fd), skip, limit);
}

util::Result<int> InotifyTree::watchFolder(const std::string& path, bool top) {
    struct stat status {};
    // The folder named may be a link (to another disk); one met inside never is followed.
    if ((top ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
        return util::Error::FromErrno("stat", path, errno);
    }
    if (!S_ISDIR(status.st_mode)) return util::Error(path + ": not a folder");
    // Compared by device and inode, so the cache folder is recognised under whatever path leads to
    // it.
    if (skip_ && skip_->device == static_cast<std::uint64_t>(status.st_dev) &&
        skip_->inode == static_cast<std::uint64_t>(status.st_ino)) {
        return util::Error(path + ": velk's cache folder", std::make_error_code(std::errc::operation_not_permitted));
    }
    // A path already in the tree is let through at the limit, so adding a tree again does not
    // report it as left out. The error is the one the kernel gives at its own limit, so AddTree
    // treats both alike: with a limit of 2, a third folder gets ENOSPC.
    if (limit_ != 0 && treeWatches_ >= limit_ && !byPath_.contains(path)) {
        return util::Error::FromErrno("inotify_add_watch", path, ENOSPC);
    }
    // For a folder watched already the kernel returns the same number and replaces its mask. That
    // costs a waiting ancestor nothing, as kTreeMask holds every event of kAncestorMask.
    const int wd = ::inotify_add_watch(fd_.Get(), path.c_str(), kTreeMask | (top ? 0U : IN_DONT_FOLLOW));
    if (wd < 0) return util::Error::FromErrno("inotify_add_watch", path, errno);
    return wd;
}

// Walks down from path with a stack instead of recursion. Adding a folder that is already in the
// tree is harmless: it keeps its number and is not counted twice in treeWatches_.
TreeWatch InotifyTree::AddTree(const std::string& root, const std::string& path) {
    TreeWatch result;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
        std::string folder = std::move(pending.back());
        pending.pop_back();
        const bool top = folder == root;
        const util::Result<int> wd = watchFolder(folder, top);
        if (!wd) {
            const int code = wd.Error().Code().value();
            // A folder stopped by the limit is reported, and one that vanished after it was listed
            // is passed over. Only the starting path can set failure, and not with EPERM, which
            // watchFolder gives for the cache folder.
            if (code == ENOSPC) {
                result.unwatched.push_back(folder);
            } else if (folder == path && code != EPERM) {
                result.failure = wd.Error();
            }
            continue;
        }
        Watch& watch = byWatch_[*wd];
        if (watch.root.empty()) ++treeWatches_;
        // A renamed folder comes back with its old number, so the entry under its former path has
        // to go.
        if (!watch.path.empty() && watch.path != folder) byPath_.erase(watch.path);
        watch.path = folder;
        watch.root = root;
        byPath_[folder] = *wd;
        ++result.watched;

        // Listed only after it is watched: a subfolder made in between shows up in the listing, as
        // an event, or as both. The other order could miss it.
        util::Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW)));
        std::vector<util::FolderEntry> entries;
        if (!opened.Valid() || !util::ListFolder(opened.Get(), entries)) continue;
        // Pushed in reverse so that folders are watched in byte order.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (entry->name.starts_with('.')) continue;
            bool isFolder = entry->type == DT_DIR;
            if (entry->type == DT_UNKNOWN) {
                struct stat status {};
                isFolder = ::fstatat(opened.Get(), entry->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(status.st_mode);
            }
            if (isFolder) pending.push_back(InFolder(folder, entry->name));
        }
    }
    return result;
}

void InotifyTree::forget(int wd) {
    const auto found = byWatch_.find(wd);
    if (found == byWatch_.end()) return;
    if (!found->second.root.empty()) {
        --treeWatches_;
        const auto byPath = byPath_.find(found->second.path);
        // The path may belong to a newer watch by now, when a folder was removed and made again
        // before IN_IGNORED was read; that entry must stay.
        if (byPath != byPath_.end() && byPath->second == wd) byPath_.erase(byPath);
    }
    byWatch_.erase(found);
}

void InotifyTree::dropUnder(const std::string& path) {
    // Gathered first, because forget erases from the map being walked.
    std::vector<int> dropped;
    for (auto at = byPath_.lower_bound(path); at != byPath_.end() && UnderFolder(at->first, path); ++at) {
        dropped.push_back(at->second);
    }
    for (const int wd : dropped) {
        auto found = byWatch_.find(wd);
        if (found == byWatch_.end()) continue;
        if (!found->second.waiting.empty()) {
            // Still where a gone folder waits: only its part in the tree goes.
            byPath_.erase(found->second.path);
            found->second.root.clear();
            --treeWatches_;
            continue;
        }
        // Forgotten before the kernel is told: events still queued for this number, and the
        // IN_IGNORED that the removal brings, then find no entry and handle passes over them.
        forget(wd);
        (void)::inotify_rm_watch(fd_.Get(), wd);
    }
}

void InotifyTree::DropTree(const std::string& root) {
    // Paths are copied out because dropUnder erases from byWatch_. A path that went along with an
    // earlier one finds nothing left to drop.
    std::vector<std::string> tops;
    for (const auto& [wd, watch] : byWatch_) {
        if (watch.root == root) tops.push_back(watch.path);
    }
    for (const auto& path : tops) dropUnder(path);
}

// Climbs from an absolute root to the first parent that is a folder: with "/a/b/c" gone and "/a/b"
// too, it waits at "/a". Earlier waits are not removed, so StopWaiting comes first when moving to
// a nearer ancestor. A root that returns before the watch is set raises no event.
bool InotifyTree::WaitFor(const std::string& root) {
    std::string ancestor = root;
    for (;;) {
        if (ancestor == "/" || ancestor.empty()) return false;
        const auto slash = ancestor.find_last_of('/');
        ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
        struct stat status {};
        if (::stat(ancestor.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) break;
    }
    // IN_MASK_ADD keeps the wider mask of an ancestor that is also a tree folder; without it, that
    // folder would stop telling of closed files.
    const int wd = ::inotify_add_watch(fd_.Get(), ancestor.c_str(), kAncestorMask | IN_MASK_ADD);
    if (wd < 0) return false;
    Watch& watch = byWatch_[wd];
    // A path already set stays, since byPath_ may hold the tree folder under it.
    if (watch.path.empty()) watch.path = ancestor;
    watch.waiting.insert(root);
    return true;
}

void InotifyTree::StopWaiting(const std::string& root) {
    std::vector<int> unused;
    for (auto& [wd, watch] : byWatch_) {
        if (watch.waiting.erase(root) != 0 && watch.waiting.empty() && watch.root.empty()) unused.push_back(wd);
    }
    for (const int wd : unused) {
        byWatch_.erase(wd);
        (void)::inotify_rm_watch(fd_.Get(), wd);
    }
}

void InotifyTree::handle(const struct inotify_event& event, std::string_view name,
                         const std::function<void(const TreeEvent&)>& tell) {
    using Kind = TreeEvent::Kind;
    // Tested before the lookup, because an overflow carries no valid watch number.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        tell(TreeEvent{Kind::Overflow, {}, {}, {}});
        return;
    }
    const auto found = byWatch_.find(event.wd);
    if (found == byWatch_.end()) return;
    // The kernel has dropped this watch itself, as it does after a removal or an unmount, so only
    // the maps need clearing.
    if ((event.mask & IN_IGNORED) != 0) {
        forget(event.wd);
        return;
    }
    // Copied: what is told may change the maps.
    const Watch watch = found->second;
    const bool self = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
    const bool folderIn = (event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    // Any folder that appears here is told, not just the one on the way to root: for "/a/b/c"
    // waiting at "/a", making "/a/x" tells it too. The receiver has to look whether root is back.
    if (!watch.waiting.empty() && (self || folderIn)) {
        for (const auto& root : watch.waiting) tell(TreeEvent{Kind::AncestorChanged, {}, root, {}});
    }
    if (watch.root.empty()) return;
    if (self) {
        if (watch.path != watch.root) return;  // a folder inside: its parent tells of it
        const std::string why = (event.mask & IN_UNMOUNT) != 0     ? "its disk was unmounted"
                                : (event.mask & IN_MOVE_SELF) != 0 ? "the folder was moved away"
                                                                   : "the folder was removed";
        // Dropped before it is told, so that watches the callback sets for the same root survive.
        DropTree(watch.root);
        tell(TreeEvent{Kind::RootGone, watch.root, watch.root, why});
        return;
    }
    if (name.empty()) return;
    const std::string path = InFolder(watch.path, name);
    if ((event.mask & IN_ISDIR) != 0) {
        // No watch is set here: the new folder joins the tree through AddTree.
        if (folderIn && !name.starts_with('.')) tell(TreeEvent{Kind::FolderArrived, path, watch.root, {}});
        // Kernel watches follow the folder and not its name, so one kept after the move would
        // report under the old path.
        if ((event.mask & IN_MOVED_FROM) != 0) dropUnder(path);
        return;
    }
    if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
        tell(TreeEvent{Kind::FileArrived, path, watch.root, {}});
    } else if ((event.mask & IN_MOVED_FROM) != 0) {
        tell(TreeEvent{Kind::FileLeft, path, watch.root, {}});
    }
}

// Reads until the non-blocking descriptor has nothing more, so one call may take several buffers.
// The callback runs inside the loop, before later events are looked at.
void InotifyTree::Read(const std::function<void(const TreeEvent&)>& tell) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            struct inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            const auto size = static_cast<ssize_t>(sizeof(struct inotify_event) + event.len);
            if (at + size > got) return;
            // The name follows the header, padded with NULs.
            std::string named(buffer + at + sizeof(struct inotify_event), event.len);
            // The length counts the padding: "a.png" may come with len 16, is cut to 5 characters
            // here, and the next header still starts 16 + 16 = 32 bytes on.
            named.resize(std::strlen(named.c_str()));
            handle(event, named, tell);
            at += size;
        }
    }
}

}  // namespace watch
