#pragma once
// The small file helpers that the rest of the service shares. They take no
// lock and keep no state; CopyFile and GrepImages block on the file system.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/result.hpp"

namespace util {

// Copies source to destination, making the destination's folder chain (0777)
// when it is missing and creating (0777) or truncating the destination.
[[nodiscard]] Error CopyFile(const std::string& source, const std::string& destination);

// Copies everything from one open file to another, from their current
// offsets; the names only go into error texts.
[[nodiscard]] Error CopyContents(int from, int to, const std::string& sourceName, const std::string& destinationName);

// Makes folder and every missing parent with the mode; an existing folder is fine.
[[nodiscard]] Error MakeFolderChain(const std::string& folder, mode_t mode);

struct FileInfo {
    std::int64_t size = 0;
    bool isDir = false;
    bool isSymlink = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Every PNG and JPEG file (by lower-cased extension .png, .jpg, .jpeg) under
// the given files and folders, keyed by the path under which it was visited.
// Walks depth first in ascending byte order without following links, except a
// given path that is a link to a folder; a folder or entry it cannot examine
// is passed by (SearchImages tells which), and the rest is walked.
// Only regular files and symbolic links count: a named pipe or a device called
// a.png is passed by. A path holding a NUL byte names no file and finds nothing.
std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths);

// The same search, also collecting the regular files inside the searched
// folders whose names the predicate picks (the service's own left-overs), and
// what it had to pass by. A stop requested through stop
// ends it at the next entry, with what it found until then. Its memory grows
// with the depth of the tree, never with its square, and it holds one folder
// open at a time, however deep.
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
ImageSearch SearchImages(const std::vector<std::string>& paths, const std::function<bool(std::string_view)>& pick,
                         const std::stop_token& stop = {});

// What the image search takes for an image's name: .png, .jpg or .jpeg in
// any letter case.
bool HasImageExtension(std::string_view name);

// A folder inside another, and the number of images (files and links named
// as images) directly in it; -1 when it cannot be listed.
struct Subfolder {
    std::string name;
    std::int64_t images = 0;
};

struct SubfolderListing {
    std::vector<Subfolder> folders;
    bool more = false;  // there were more than the limit: the first are listed
};

// The folders directly inside folder (links to folders too), hidden ones
// (".name") left out, in ascending byte order of their names, at most limit
// of them. An error with the system's code when folder cannot be opened or
// listed.
Result<SubfolderListing> ListSubfolders(const std::string& folder, std::size_t limit);

// True when some element equals text byte for byte.
bool StringInSlice(std::string_view text, const std::vector<std::string>& list);

}  // namespace util
