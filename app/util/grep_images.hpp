#pragma once
// The search for PNG and JPEG files under given files and folders. No lock,
// no state between calls; a search blocks on the file system for as long as
// the walk takes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace util {

struct FileInfo {
    std::int64_t size = 0;
    bool isDir = false;
    bool isSymlink = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A folder by its identity, for the folders a walk must never enter.
struct FolderKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderKey&) const = default;
};

// A folder or entry the walk could not examine, and why: it was passed by.
struct WalkProblem {
    std::string path;
    Error error;
};

struct ImageSearch {
    std::map<std::string, FileInfo> images;
    std::vector<std::string> picked;
    std::vector<WalkProblem> problems;
};

// How a search tells how many images it has found so far, while it walks:
// first once it has found every images, then each time it has found every
// more and interval has passed since it last told, whichever comes later. tell
// runs on the walking thread between two entries: it must be quick, and the
// walk holds no lock of its caller's meanwhile. No tell, no telling.
struct SearchProgress {
    std::function<void(std::size_t found)> tell;
    std::size_t every = 1000;
    std::chrono::milliseconds interval{100};
};

// Every PNG and JPEG file (by lower-cased extension .png, .jpg, .jpeg) under
// the given files and folders, keyed by the path under which it was visited,
// with the regular files inside the searched folders whose names the
// predicate picks (the service's own left-overs), and what it had to pass by.
// Walks depth first in ascending byte order without following links, except a
// given path that is a link to a folder; a folder or entry it cannot examine
// is passed by, and the rest is walked. Hidden folders (".name") met on the
// way are passed by too: only a given path walks one; hidden files count.
// Only regular files and symbolic links count: a named pipe or a device called
// a.png is passed by. A path holding a NUL byte names no file and finds nothing.
// A stop requested through stop ends it at the next entry, with what it found
// until then. Its memory grows with the depth of the tree, never with its
// square, and it holds one folder open at a time, however deep. The files of
// a large folder are looked at by a few short-lived threads at once, through
// that one folder's descriptor; where the system gives no thread, by the
// caller's alone. The folders in skip (velk's own cache) are never entered,
// whether named or met on the way, and nothing is said of them.
ImageSearch SearchImages(const std::vector<std::string>& paths, const std::function<bool(std::string_view)>& pick,
                         const std::stop_token& stop = {}, const SearchProgress& progress = {},
                         std::span<const FolderKey> skip = {});

}  // namespace util
