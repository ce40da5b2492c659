#pragma once
// The folders directly inside a folder, with a count of the images in each,
// for browsing. No lock, no state; a listing blocks on the file system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/util/result.hpp"

namespace util {

// A folder inside another, and the number of images (files and links named
// as images) directly in it; -1 when it cannot be listed.
struct Subfolder {
    std::string name;
    std::int64_t images = 0;
    bool hidden = false;  // its name starts with "."
};

struct SubfolderListing {
    std::vector<Subfolder> folders;
    bool more = false;  // there were more than the limit: the first are listed
};

// The folders directly inside folder (links to folders too), hidden ones
// (".name") only with withHidden, in ascending byte order of their names, at
// most limit of them. An error with the system's code when folder cannot be
// opened or listed.
Result<SubfolderListing> ListSubfolders(const std::string& folder, std::size_t limit, bool withHidden = false);

}  // namespace util
