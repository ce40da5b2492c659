#pragma once
// Where an image's backup and thumbnail live: <cache folder>/backup and
// <cache folder>/thumbnail, each file named by the base64 (URL-safe, padded) of the
// image's path. The cache folder and the two inside it hold private copies of
// the user's images, so they are made 0700 and must belong to us, the files
// in them are 0600, and nothing there is opened through a symbolic link. A
// layout is made once at start-up and only read afterwards.
#include <string>
#include <string_view>

#include "app/util/fd.hpp"
#include "app/util/private_files.hpp"
#include "app/util/result.hpp"

namespace task {

// RFC 4648 base64 with the URL- and filename-safe alphabet, "=" padding kept.
std::string CacheName(std::string_view path);

// One of the cache's folders, opened.
using CacheFolder = util::PrivateFolder;

class CacheLayout {
public:
    explicit CacheLayout(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}

    // The cache folder joined with kind ("backup" or "thumbnail") by the
    // slash-path rules.
    std::string FolderPath(std::string_view kind) const;

    // The cache folder itself, made private (util::OpenPrivateFolder).
    util::Result<CacheFolder> OpenRoot() const;
    // Makes the folder (0700, inside the private cache folder) when missing
    // and opens it, refusing one that is not a real folder, belongs to another
    // user or is writable by group or others.
    util::Result<CacheFolder> OpenFolder(std::string_view kind) const;

private:
    std::string cacheDir_;
};

// Makes name in the folder anew (0600, O_EXCL), never through a link; a file
// of that name left by an earlier run is removed first.
util::Result<util::Fd> CreateCacheFile(const CacheFolder& folder, const std::string& name);

// Puts bytes at name in the folder as one step: written beside it
// ("<name>.<random>.tmp"), flushed, renamed over it, the folder flushed. A failure
// leaves what was there before, and no temporary file.
[[nodiscard]] util::Error ReplaceCacheFile(const CacheFolder& folder, const std::string& name, std::string_view bytes);

}  // namespace task
