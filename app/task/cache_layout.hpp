#pragma once
// Where an image's backup and thumbnail live: <cache folder>/backup and
// <cache folder>/thumbnail, each file named by the base64 (URL-safe, padded) of the
// image's path. The two folders hold private copies of the user's images, so
// they are made 0700, must belong to us and must not be writable by others,
// and files in them are opened without following symbolic links. A layout is
// made once at start-up and only read afterwards.
#include <string>
#include <string_view>

#include "app/util/fd.hpp"
#include "app/util/result.hpp"

namespace task {

// RFC 4648 base64 with the URL- and filename-safe alphabet, "=" padding kept.
std::string CacheName(std::string_view path);

// One of the cache's folders, opened.
struct CacheFolder {
    util::Fd fd;  // the folder itself, for openat
    std::string path;
};

class CacheLayout {
public:
    explicit CacheLayout(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}

    // The cache folder joined with kind ("backup" or "thumbnail") by the
    // slash-path rules.
    std::string FolderPath(std::string_view kind) const;

    // Makes the folder (0700, parents 0777) when missing and opens it,
    // refusing one that is not a real folder, belongs to another user or is
    // writable by group or others.
    util::Result<CacheFolder> OpenFolder(std::string_view kind) const;

private:
    std::string cacheDir_;
};

// Creates or truncates name in the folder (0600), never through a link.
util::Result<util::Fd> CreateCacheFile(const CacheFolder& folder, const std::string& name);

// Puts bytes at name in the folder as one step: written beside it
// ("<name>.tmp"), flushed, renamed over it, the folder flushed. A failure
// leaves what was there before, and no temporary file.
[[nodiscard]] util::Error ReplaceCacheFile(const CacheFolder& folder, const std::string& name, std::string_view bytes);

}  // namespace task
