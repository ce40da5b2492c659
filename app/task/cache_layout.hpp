#pragma once
// Where an image's backup and thumbnail live: CacheDir/backup and
// CacheDir/thumbnail, each file named by the base64 (URL-safe, padded) of the
// image's path. The two folders hold private copies of the user's images, so
// they are made 0700, must belong to us and must not be writable by others,
// and files in them are opened without following symbolic links.
#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"

namespace task {

// RFC 4648 base64 with the URL- and filename-safe alphabet, "=" padding kept.
std::string CacheName(std::string_view path);

// CacheDir joined with kind ("backup" or "thumbnail") by the slash-path rules.
std::string CacheFolderPath(std::string_view kind);

struct CacheFolder {
    util::Fd fd;  // the folder itself, for openat
    std::string path;
    util::Error error;
};

// Makes the folder (0700, parents 0777) when missing and opens it, refusing
// one that is not a real folder, belongs to another user or is writable by
// group or others.
CacheFolder OpenCacheFolder(std::string_view kind);

// Creates or truncates name in the folder (0600), never through a link.
util::Fd CreateCacheFile(const CacheFolder& folder, const std::string& name);

}  // namespace task
