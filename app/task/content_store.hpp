#pragma once
// What the cache remembers of compressions, kept by content so that moves,
// renames, second paths and restarts change nothing:
//   originals/<hash>                an original's bytes, written once, never replaced
//   results/<size>/<hash>.json      which original(s) a result of ours came from
//   verdicts/<hash>.json            the tools could not shrink this original
//   thumbnails/<hash>.png           a picture of the file with that hash
// A hash is XXH3-128 in lower-case hex. A file is known as one of our
// results by its bytes wherever it lives now; its path is only a hint for
// choosing among originals that gave the same result. Records hold paths as
// base64 of their bytes. A record is written whole (temporary, fsync,
// rename) under a lock of its folder, shared with other velk processes on the
// same cache; one that cannot be trusted is never used to change a file, and
// nothing ever replaces an original. No state of its own: callers may share it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/cache_layout.hpp"
#include "app/util/error.hpp"
#include "app/util/result.hpp"

namespace task {

// A file's size and content hash (XXH3-128, 32 lower-case hex digits).
struct FileSum {
    std::int64_t size = 0;
    std::string hash;
    bool operator==(const FileSum&) const = default;
};

// Reads the whole open file from its start.
util::Result<FileSum> SumOpenFile(int fd, const std::string& shownPath);

// What the store knows of a file that is one of our results.
struct ResultRecall {
    enum class Kind {
        NotAResult,
        Result,         // original holds the original's sum
        RecordDamaged,  // a result of ours, but which original it came from is unreadable
    };
    Kind kind = Kind::NotAResult;
    FileSum original;
};

class ContentStore {
public:
    explicit ContentStore(const CacheLayout& cache) : cache_(cache) {}

    // Whether a file of this size may be one of our results: one status call,
    // so that a folder of originals costs no hashing.
    bool MayBeResult(std::int64_t size) const;
    // What the store knows of a file with these bytes, found at path.
    ResultRecall Recall(const FileSum& file, const std::string& path) const;
    // Remembers that result came from original, compressed at path with
    // settings; an earlier original of the same result stays remembered.
    [[nodiscard]] util::Error RememberResult(const FileSum& result, const FileSum& original, const std::string& path,
                                             std::string_view settings) const;
    // Forgets that the file at path came from original, once it holds the
    // original again: the path leaves that original's list, an original
    // left without paths leaves the record, and a record left without
    // originals goes. Nothing to forget is no error.
    [[nodiscard]] util::Error ForgetResultAt(const FileSum& result, const FileSum& original,
                                             const std::string& path) const;
    // The paths the record of this result names, any original's; none
    // when there is no record or it cannot be trusted.
    std::vector<std::string> ResultPaths(const FileSum& result) const;

    // Keeps the bytes of the open file, whose sum is given, unless an
    // original with that sum is kept already. The kept file's path.
    util::Result<std::string> KeepOriginal(int fd, const FileSum& sum, const std::string& shownPath) const;
    // The kept original's path, when a file of the right size is there.
    util::Result<std::string> OriginalPath(const FileSum& original) const;

    // Whether the tools were found unable to shrink this original with these settings.
    bool KnownNotSmaller(const FileSum& original, std::string_view settings) const;
    [[nodiscard]] util::Error RememberNotSmaller(const FileSum& original, std::string_view settings) const;

    // Where the thumbnail of a file with these bytes lives (it may not yet).
    util::Result<std::string> ThumbnailPath(const FileSum& source) const;
    // Puts a thumbnail there, whole.
    [[nodiscard]] util::Error KeepThumbnail(const FileSum& source, std::string_view png) const;

    // Whether the folders that keep originals and results can be used.
    [[nodiscard]] util::Error Ready() const;

    const CacheLayout& Layout() const { return cache_; }

private:
    const CacheLayout& cache_;
};

// base64 (RFC 4648, standard alphabet, padded) of a path's bytes, as records
// hold paths, and back; nullopt for text that is not such base64.
std::string PathToRecord(std::string_view path);
std::optional<std::string> PathFromRecord(std::string_view text);

}  // namespace task
