#pragma once
// What the service remembers of an image's compressions across restarts: a
// record beside its backup, backup/<cache name>.json ("." never occurs in a
// cache name), naming the image's path, the original's size and XXH3-128
// hash, how the last compression ended, the result's size and hash, and the
// tool settings it ran with. A record is written atomically (a temporary file
// in the same folder, fsync, rename) with the cache's file permissions; one
// that is damaged, foreign or of another version is never trusted. No state,
// no locks: the caller holds the image's lock.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

struct BackupRecord {
    enum class Outcome { Compressed, Larger };
    std::string path;
    FileSum original;
    Outcome outcome = Outcome::Compressed;
    FileSum compressed;     // with Compressed
    std::string settings;  // the tools and their arguments
};

// The record kept for path in the opened backup folder; nullopt when there
// is none, or when it cannot be trusted (then with one warning in the log).
std::optional<BackupRecord> ReadBackupRecord(const CacheFolder& backups, const std::string& path);
[[nodiscard]] util::Error WriteBackupRecord(const CacheFolder& backups, const BackupRecord& record);

// A compression remembered for a file that is, byte for byte, its result,
// with its original still in the backup.
struct RecalledCompression {
    std::int64_t originalSize = 0;
    std::string backupPath;
};

// Whether the file at path (of this size) is a remembered compression's
// result. Hashes only when the sizes already match.
std::optional<RecalledCompression> RecallCompression(const CacheLayout& cache, const std::string& path,
                                                     std::int64_t size);

}  // namespace task
