#pragma once
// Reading one folder's entries, shared by the image search and the folder
// listing. Blocks on the file system; no state.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct FolderEntry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
    bool operator<(const FolderEntry& other) const { return name < other.name; }
};

// A folder's entries but "." and "..", in ascending byte order of their
// names, or false when the folder cannot be listed or a stop was requested
// while it was read (a folder may hold millions).
bool ListFolder(int folderFd, std::vector<FolderEntry>& entries, const std::stop_token& stop = {});

// What the image search takes for an image's name: .png, .jpg or .jpeg in
// any letter case.
bool HasImageExtension(std::string_view name);

}  // namespace util
