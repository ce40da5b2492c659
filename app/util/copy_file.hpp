#pragma once
// Copying an open file's bytes and making folder chains. No lock, no state;
// every call blocks on the file system.
#include <sys/types.h>

#include <string>

#include "app/util/error.hpp"

namespace util {

// Copies everything from one open file to another, from their current
// offsets; the names only go into error texts.
[[nodiscard]] Error CopyContents(int from, int to, const std::string& sourceName, const std::string& destinationName);

// Makes folder and every missing parent with the mode; an existing folder is fine.
[[nodiscard]] Error MakeFolderChain(const std::string& folder, mode_t mode);

}  // namespace util
