#pragma once
// The kernel's watches of the watched folders: one inotify descriptor, a
// watch on every folder of each watched tree (hidden folders, links and the
// cache folder left out, as the include leaves them), and, for a watched
// folder that is gone, a watch on its nearest ancestor that exists, to see
// it come back. Tells what each event means for the watcher. No lock of its
// own: its owner guards it; only Descriptor may be read without.
#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/result.hpp"

namespace watch {

// What the watches of one tree came to.
struct TreeWatch {
    std::size_t watched = 0;             // folders watched
    std::vector<std::string> unwatched;  // folders the watch limit left out, each with what is under it
    util::Error failure;                 // the top folder itself could not be watched
};

// One event, as the watcher needs it.
struct TreeEvent {
    enum class Kind {
        FileArrived,      // closed after writing, or moved in: path
        FileLeft,         // moved away or removed: path
        FolderArrived,    // made or moved in (watched already, with what is under it): path
        RootGone,         // the watched folder root is gone (its watches dropped): path is root
        AncestorChanged,  // something was made where the gone root waits: root
        Overflow,         // the kernel dropped events
    };
    Kind kind = Kind::Overflow;
    std::string path;
    std::string root;
    std::string why;  // for RootGone
};

class InotifyTree {
public:
    // skip: the cache folder, never watched. limit: at most this many
    // folder watches (0: the kernel's limit only).
    static util::Result<InotifyTree> Open(std::optional<util::FolderKey> skip, std::size_t limit);
    InotifyTree(InotifyTree&&) = default;
    InotifyTree& operator=(InotifyTree&&) = default;

    int Descriptor() const { return fd_.Get(); }

    // Watches the folder at path and every folder under it, as part of the
    // tree of root (path is root for the tree itself). Folders the watch
    // limit leaves out are told, each standing for what is under it.
    TreeWatch AddTree(const std::string& root, const std::string& path);
    // Every watch of root's tree goes (an unwatch, a folder that is gone).
    void DropTree(const std::string& root);
    // Watches the nearest ancestor of root that exists, for root to come
    // back; false when no ancestor can be watched.
    bool WaitFor(const std::string& root);
    void StopWaiting(const std::string& root);

    // Reads what the kernel has (the descriptor is non-blocking) and tells
    // each event in order; the tree follows folders moved away and gone.
    void Read(const std::function<void(const TreeEvent&)>& tell);

    std::size_t Watches() const { return byWatch_.size(); }

private:
    struct Watch {
        std::string path;
        std::string root;               // the tree it is part of; empty when only an ancestor
        std::set<std::string> waiting;  // gone roots that wait for something made here
    };
    InotifyTree(util::Fd fd, std::optional<util::FolderKey> skip, std::size_t limit)
        : fd_(std::move(fd)), skip_(skip), limit_(limit) {}
    // One folder; the watch's number, or the error (ENOSPC: the limit).
    util::Result<int> watchFolder(const std::string& path, bool top);
    void forget(int wd);
    void dropUnder(const std::string& path);
    void handle(const struct inotify_event& event, std::string_view name,
                const std::function<void(const TreeEvent&)>& tell);

    util::Fd fd_;
    std::optional<util::FolderKey> skip_;
    std::size_t limit_;
    std::size_t treeWatches_ = 0;
    std::unordered_map<int, Watch> byWatch_;
    std::map<std::string, int, std::less<>> byPath_;  // tree folders only, in path order
};

}  // namespace watch
