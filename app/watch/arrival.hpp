#pragma once
// What a watched folder's file must be to count as an image that arrived:
// its name (an image's extension, not a download or an editor's temporary)
// and its stamp (size and modification time), whose standing still tells a
// finished file. Pure functions and one status call; no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace watch {

// A PNG or JPEG name that is no temporary: not a dot file, and not ending in
// ".part", ".crdownload" or "~" (which no image name does, but a browser's
// or an editor's file on its way does).
bool IsArrivalName(std::string_view name);

struct FileStamp {
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at path, never through a link; none for
// anything else or a path that names nothing.
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace watch
