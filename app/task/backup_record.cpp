/*
 * Stores small JSON records that tie a path to the size and XXH3 128-bit hash of file contents,
 * and reads them back with strict checks. Backup records describe an original and how its
 * compression ended; thumbnail records name the contents a thumbnail came from. Both go through
 * the same text reader and writer, and a record that fails a check is logged and treated as
 * absent. RecallCompression combines the parts: it accepts a past compression only when the image
 * and its backup both still hash to what the record says.
 */
#include "app/task/backup_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "app/cfg/slash_path.hpp"
#include "app/util/fd.hpp"
#include "app/util/log.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

// Shared by backup and thumbnail records: raising it makes the readers refuse all stored records
// of both kinds.
constexpr int kRecordVersion = 1;
// A record is a few hundred bytes; anything much bigger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

const util::Logger& RecordLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

// The record sits beside the backup itself, which has the same name without ".json".
std::string RecordName(const std::string& path) { return CacheName(path) + ".json"; }

nlohmann::json SumJson(const FileSum& sum) { return {{"size", sum.size}, {"xxh3_128", sum.hash}}; }

// The types are tested before get, which throws on a mismatch. The hash must have 32 characters,
// the length of 128 bits in hex, as SumOpenFile writes them.
std::optional<FileSum> SumFromJson(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto size = value.find("size");
    const auto hash = value.find("xxh3_128");
    if (size == value.end() || !size->is_number_integer() || hash == value.end() || !hash->is_string()) {
        return std::nullopt;
    }
    FileSum sum{size->get<std::int64_t>(), hash->get<std::string>()};
    if (sum.size < 0 || sum.hash.size() != 32) return std::nullopt;
    return sum;
}

// The record's text, or why it cannot be trusted.
util::Result<BackupRecord> ParseRecord(std::string_view text, const std::string& path) {
    // With exceptions turned off, broken JSON comes back as a discarded value.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return util::Error("not a record");
    const auto version = value.find("version");
    if (version == value.end() || *version != kRecordVersion) return util::Error("another version");
    BackupRecord record;
    const auto recordedPath = value.find("path");
    if (recordedPath == value.end() || !recordedPath->is_string()) return util::Error("no path");
    record.path = recordedPath->get<std::string>();
    // The file name is derived from the path, so the path inside has to agree with the one asked
    // for.
    if (record.path != path) return util::Error("the record of another path");
    // A missing key becomes a null value, which SumFromJson refuses just like a malformed one.
    const auto original = SumFromJson(value.value("original", nlohmann::json()));
    if (!original) return util::Error("no original");
    record.original = *original;
    const std::string outcome = value.value("outcome", "");
    if (outcome == "compressed") {
        record.outcome = BackupRecord::Outcome::Compressed;
        const auto compressed = SumFromJson(value.value("compressed", nlohmann::json()));
        // The second sum is required for this outcome only; "larger" leaves record.compressed at
        // its default.
        if (!compressed) return util::Error("no compressed file");
        record.compressed = *compressed;
    } else if (outcome == "larger") {
        record.outcome = BackupRecord::Outcome::Larger;
    } else {
        return util::Error("no outcome");
    }
    const auto settings = value.find("settings");
    if (settings == value.end() || !settings->is_string()) return util::Error("no settings");
    record.settings = settings->get<std::string>();
    return record;
}

}  // namespace

// Reads up to 1 MiB at a time until a read returns nothing, so the size is the count of bytes
// hashed and not what a status call reported. An empty file gives size 0 and the hash of no bytes.
util::Result<FileSum> SumOpenFile(int fd, const std::string& shownPath) {
    // The destructor frees the state on every way out, including a read error halfway.
    struct HashState {
        XXH3_state_t* state = XXH3_createState();
        ~HashState() { XXH3_freeState(state); }
    } hashing;
    if (hashing.state == nullptr || XXH3_128bits_reset(hashing.state) != XXH_OK) {
        return util::Error("hash " + shownPath + ": out of memory");
    }
    std::vector<char> buffer(1 << 20);
    std::int64_t size = 0;
    for (;;) {
        const ssize_t got = util::ReadAt(fd, buffer, static_cast<off_t>(size));
        if (got < 0) return util::Error::FromErrno("read", shownPath, errno);
        if (got == 0) break;
        (void)XXH3_128bits_update(hashing.state, buffer.data(), static_cast<std::size_t>(got));
        size += got;
    }
    // The canonical form has a fixed byte order, so the hex text is the same on every machine. Its
    // 16 bytes give 32 digits.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(hashing.state));
    std::string hex;
    for (const unsigned char byte : canonical.digest) hex += fmt::format("{:02x}", byte);
    return FileSum{size, hex};
}

// The text of the record kept for path in the folder; nullopt when there is
// none or it cannot be read (then with a warning).
std::optional<std::string> ReadRecordText(const CacheFolder& folder, const std::string& path) {
    const std::string name = RecordName(path);
    const std::string shown = conf::JoinSlashPath(folder.path, name);
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before the type check below can reject it.
    const util::Result<util::Fd> file = util::sys::OpenAt(folder.fd.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, shown);
    if (!file) {
        // Having no record is the normal case and isn't logged.
        if (file.Error().Code().value() != ENOENT) RecordLog().Warning("{} ignored: {}", shown, file.Error().Text());
        return std::nullopt;
    }
    struct stat status{};
    // Asks the open descriptor, not the name, so the file checked is the one read. The limit of
    // 65,536 bytes applies before the text is allocated.
    if (::fstat(file->Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > kMaxRecordBytes) {
        RecordLog().Warning("{} ignored: not a record", shown);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    if (util::ReadAt(file->Get(), text, 0) != static_cast<ssize_t>(text.size())) {
        RecordLog().Warning("{} ignored: cannot be read", shown);
        return std::nullopt;
    }
    return text;
}

// Replaces the record of path in the folder as one step.
util::Error WriteRecordText(const CacheFolder& folder, const std::string& path, const nlohmann::json& value) {
    // Paths are bytes: what is not UTF-8 is escaped rather than lost, and a
    // record whose path then reads differently is simply not trusted later.
    return ReplaceCacheFile(folder, RecordName(path),
                            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::optional<BackupRecord> ReadBackupRecord(const CacheFolder& backups, const std::string& path) {
    const std::optional<std::string> text = ReadRecordText(backups, path);
    if (!text) return std::nullopt;
    util::Result<BackupRecord> record = ParseRecord(*text, path);
    if (!record) {
        RecordLog().Warning("{} ignored: {}", conf::JoinSlashPath(backups.path, RecordName(path)),
                            record.Error().Text());
        return std::nullopt;
    }
    return std::move(record).Value();
}

util::Error WriteBackupRecord(const CacheFolder& backups, const BackupRecord& record) {
    nlohmann::json value{{"version", kRecordVersion},
                         {"path", record.path},
                         {"original", SumJson(record.original)},
                         {"settings", record.settings}};
    // The keys must match what ParseRecord demands: "compressed" is present only with the outcome
    // of that name.
    if (record.outcome == BackupRecord::Outcome::Compressed) {
        value["outcome"] = "compressed";
        value["compressed"] = SumJson(record.compressed);
    } else {
        value["outcome"] = "larger";
    }
    return WriteRecordText(backups, record.path, value);
}

std::optional<FileSum> ReadThumbnailSource(const CacheFolder& thumbnails, const std::string& path) {
    const std::optional<std::string> text = ReadRecordText(thumbnails, path);
    if (!text) return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    std::optional<FileSum> source;
    // An absent version reads as 0 and an absent path as empty text, so neither passes for a real
    // record.
    if (value.is_object() && value.value("version", 0) == kRecordVersion && value.value("path", "") == path) {
        source = SumFromJson(value.value("source", nlohmann::json()));
    }
    if (!source) {
        RecordLog().Warning("{} ignored: not a record", conf::JoinSlashPath(thumbnails.path, RecordName(path)));
    }
    return source;
}

// Has one sum under "source" and no outcome or settings, so ParseRecord would refuse it; only
// ReadThumbnailSource reads this form.
util::Error WriteThumbnailSource(const CacheFolder& thumbnails, const std::string& path, const FileSum& source) {
    return WriteRecordText(thumbnails, path,
                           nlohmann::json{{"version", kRecordVersion}, {"path", path}, {"source", SumJson(source)}});
}

// The checks run from cheap to costly, and the first that fails ends the call with nullopt: one
// status call, the record, the size, a hash of the image, then a hash of the backup.
std::optional<RecalledCompression> RecallCompression(const CacheLayout& cache, const std::string& path,
                                                     std::int64_t size) {
    // One status call for the images that were never compressed: no folder
    // to open, nothing to hash.
    struct stat status{};
    if (::lstat(conf::JoinSlashPath(cache.FolderPath("backup"), RecordName(path)).c_str(), &status) != 0) {
        return std::nullopt;
    }
    const util::Result<CacheFolder> backups = cache.OpenFolder("backup");
    if (!backups) return std::nullopt;
    const std::optional<BackupRecord> record = ReadBackupRecord(*backups, path);
    // Comparing sizes first saves reading the image: with 48,000 bytes recorded and a size of
    // 50,000 passed in, nothing is hashed.
    if (!record || record->outcome != BackupRecord::Outcome::Compressed || record->compressed.size != size) {
        return std::nullopt;
    }
    const util::Result<util::Fd> image = util::sys::Open(path, O_RDONLY | O_NONBLOCK);
    if (!image) return std::nullopt;
    const util::Result<FileSum> now = SumOpenFile(image->Get(), path);
    // The size can match after an edit, so the contents decide. An image that changed since its
    // compression is no fault and gets no warning.
    if (!now || *now != record->compressed) return std::nullopt;
    const std::string backupName = CacheName(path);
    const std::string backupPath = conf::JoinSlashPath(backups->path, backupName);
    const util::Result<util::Fd> backup =
        util::sys::OpenAt(backups->fd.Get(), backupName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, backupPath);
    if (!backup) {
        // Logged, unlike the exits above, because the image is still the compressed one and its
        // original can't be opened any more.
        RecordLog().Warning("{}: the backup of its original is gone", path);
        return std::nullopt;
    }
    const util::Result<FileSum> kept = SumOpenFile(backup->Get(), backupPath);
    // The backup is hashed in full as well, so a path is returned only if its contents matched the
    // recorded original.
    if (!kept || *kept != record->original) {
        RecordLog().Warning("{}: the backup no longer holds its original", path);
        return std::nullopt;
    }
    // Gives the original's size, not the compressed one that the caller passed in.
    return RecalledCompression{record->original.size, backupPath};
}

}  // namespace task
