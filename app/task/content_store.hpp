#pragma once
// What the cache remembers of compressions, beneath Cache's verbs, kept by
// content so that moves, renames, second paths and restarts change nothing:
//   originals/<hash>                an original's bytes, written once, never replaced
//   results/<size>/<hash>.json      which original(s) a result of ours came from,
//                                   and where the user accepted it (its original let go)
//   verdicts/<hash>.json            the tools could not shrink this original
//   thumbnails/<hash>.png           a picture of the file with that hash
// A hash is XXH3-128 in lower-case hex. A file is known as one of our
// results by its bytes wherever it lives now; its path is only a hint for
// choosing among originals that gave the same result. Records hold paths as
// base64 of their bytes. A record is written whole (temporary, fsync,
// rename) under a lock of its folder, shared with other velk processes on the
// same cache; one that cannot be trusted is never used to change a file, and
// nothing ever replaces an original. An original goes only when no record
// needs it any more (after a restore, an acceptance, or a prune), under an
// exclusive lock of originals/ that every keeping of an original holds
// shared until its result is recorded. No state of its own: callers may share it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/cache.hpp"
#include "app/util/error.hpp"
#include "app/util/result.hpp"

namespace task {

// What the result records name, read in one pass over results/.
struct RecordScan {
    std::set<std::string> neededOriginals;  // hashes of originals some record still needs
    std::set<std::string> results;          // hashes of the results the records are of
    int records = 0;
    std::int64_t recordBytes = 0;
    int damaged = 0;  // records that cannot be read: the originals they name are unknown
};

class ContentStore {
public:
    explicit ContentStore(const Cache& cache) : cache_(cache) {}

    // Whether a file of this size may be one of our results: one status call,
    // so that a folder of originals costs no hashing.
    bool MayBeResult(std::int64_t size) const;
    // What the store knows of a file with these bytes, found at path.
    ResultRecall Recall(const FileSum& file, const std::string& path) const;
    // Remembers that result came from original, compressed at path with
    // settings (the key of img::SettingsKey), the tools having done what done
    // says; an earlier original of the same result stays remembered.
    [[nodiscard]] util::Error RememberResult(const FileSum& result, const FileSum& original, const std::string& path,
                                             std::string_view settings, std::string_view done = {}) const;
    // The paths the record of this result names, any original's and the
    // accepted ones; none when there is no record or it cannot be trusted.
    std::vector<std::string> ResultPaths(const FileSum& result) const;

    // A file that is a result of ours was found at path, which its record
    // does not name yet: noted, so that the original is kept while the file
    // there may need it. False when the record no longer names original.
    bool NotePath(const FileSum& result, const FileSum& original, const std::string& path,
                  std::string_view settings) const;
    // Path, which held result from original, holds the original again: the
    // path goes from the record, the original with its last path, the record
    // with its last original and acceptance. The original's bytes stay
    // (DropUnneededOriginals).
    [[nodiscard]] util::Error ReleaseResult(const FileSum& result, const FileSum& original,
                                            const std::string& path) const;
    // The user keeps result at path as it is: its bytes are remembered as an
    // accepted result (never compressed again), and the path no longer needs original.
    [[nodiscard]] util::Error AcceptResult(const FileSum& result, const FileSum& original,
                                           const std::string& path) const;
    // Removes the kept originals among these that no record needs: none while
    // a record cannot be read. The ones removed.
    util::Result<std::vector<FileSum>> DropUnneededOriginals(const std::vector<FileSum>& originals) const;

    // originals/, locked as mode says.
    util::Result<OriginalsLock> LockOriginals(FolderLock::Mode mode) const;
    // Every result record read once; the caller holds originals/ exclusively
    // when it acts on what the scan says.
    RecordScan ScanRecords() const;

    // Keeps the bytes of the open file, whose sum is given, unless an
    // original with that sum is kept already. The kept file's path. The
    // caller holds originals/ shared until the result is recorded.
    util::Result<std::string> KeepOriginal(int fd, const FileSum& sum, const std::string& shownPath) const;
    // The kept original's path, when a file of the right size is there.
    util::Result<std::string> OriginalPath(const FileSum& original) const;
    // An original kept without a record that names it (a backup of an
    // earlier layout whose record could not be trusted): a file may still
    // hold its result, so it is never taken for one nothing needs. Marked by
    // originals/<hash>.claimed beside it.
    [[nodiscard]] util::Error ClaimOriginal(const FileSum& original) const;

    // Whether the tools were found unable to shrink this original with these
    // settings; a verdict holds each settings it was made under.
    bool KnownNotSmaller(const FileSum& original, std::string_view settings) const;
    [[nodiscard]] util::Error RememberNotSmaller(const FileSum& original, std::string_view settings) const;

    // Where the thumbnail of a file with these bytes, fitting a box x box
    // square, lives (it may not yet).
    util::Result<std::string> ThumbnailPath(const FileSum& source, std::uint32_t box) const;
    // Puts a thumbnail there, whole.
    [[nodiscard]] util::Error KeepThumbnail(const FileSum& source, std::uint32_t box, std::string_view png) const;

    // Whether the folders that keep originals and results can be used.
    [[nodiscard]] util::Error Ready() const;

    const Cache& Layout() const { return cache_; }

private:
    const Cache& cache_;
};

// base64 (RFC 4648, standard alphabet, padded) of a path's bytes, as records
// hold paths, and back; nullopt for text that is not such base64.
std::string PathToRecord(std::string_view path);
std::optional<std::string> PathFromRecord(std::string_view text);

}  // namespace task
