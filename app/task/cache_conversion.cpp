#include "app/task/cache_conversion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/task/cache_names.hpp"
#include "app/task/file_replace.hpp"
#include "app/util/base64.hpp"
#include "app/util/log.hpp"
#include "app/util/private_files.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

const util::Logger& ConversionLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> Names(int folder) {
    std::vector<std::string> names;
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return names;
    struct CloseDir {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listed));
    if (!dir) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::optional<FileSum> SumOf(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto size = value.find("size");
    const auto hash = value.find("xxh3_128");
    if (size == value.end() || !size->is_number_integer() || hash == value.end() || !hash->is_string())
        return std::nullopt;
    FileSum sum{size->get<std::int64_t>(), hash->get<std::string>()};
    if (sum.size < 0 || sum.hash.size() != 32) return std::nullopt;
    return sum;
}

// What a version-1 record said. Its "path" is not read: it was written with
// U+FFFD in place of bytes that are not UTF-8; the file's name holds the
// path's true bytes.
struct OldRecord {
    bool compressed = false;
    FileSum original;
    FileSum result;
    std::string settings;
};

std::optional<OldRecord> ReadOldRecord(const util::PrivateFolder& folder, const std::string& name) {
    const util::Result<util::Fd> file = util::OpenPrivateFile(folder, name, O_RDONLY, util::LooseFile::Tighten);
    if (!file) return std::nullopt;
    std::string text(64 * 1024, '\0');
    const ssize_t got = util::ReadAt(file->Get(), text, 0);
    if (got <= 0 || static_cast<std::size_t>(got) == text.size()) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object() || value.value("version", 0) != 1) return std::nullopt;
    OldRecord record;
    const auto original = SumOf(value.value("original", nlohmann::json()));
    if (!original) return std::nullopt;
    record.original = *original;
    record.settings = value.value("settings", "");
    const std::string outcome = value.value("outcome", "");
    if (outcome == "compressed") {
        const auto result = SumOf(value.value("compressed", nlohmann::json()));
        if (!result) return std::nullopt;
        record.compressed = true;
        record.result = *result;
    } else if (outcome != "larger") {
        return std::nullopt;
    }
    return record;
}

// Converts one backup and its record; false when it must wait for another start.
bool ConvertBackup(const ContentStore& store, const util::PrivateFolder& backups, const std::string& name,
                   ConversionReport& report) {
    const std::string shown = util::ShownPath(backups, name);
    const std::optional<std::string> path = util::Base64Decode(name, util::Base64Alphabet::UrlSafe);
    const util::Result<util::Fd> backup =
        util::sys::OpenAt(backups.fd.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, shown);
    struct stat status {};
    if (!backup || ::fstat(backup->Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        ConversionLog().Warning("{}: not a backup, left as it is", shown);
        return false;
    }
    const util::Result<FileSum> sum = SumOpenFile(backup->Get(), shown);
    if (!sum) return false;
    // Whatever its record says, these bytes may be the only copy of an original.
    if (const util::Result<std::string> kept = store.KeepOriginal(backup->Get(), *sum, shown); !kept) {
        ConversionLog().Warning("{}: {}", shown, kept.Error().Text());
        return false;
    }
    ++report.originalsKept;
    const std::optional<OldRecord> record = ReadOldRecord(backups, name + ".json");
    if (record && path && record->original == *sum) {
        if (record->compressed) {
            if (util::Error error = store.RememberResult(record->result, record->original, *path, record->settings)) {
                ConversionLog().Warning("{}: {}", shown, error.Text());
                return false;
            }
            ++report.resultsRemembered;
        } else {
            (void)store.RememberNotSmaller(record->original, record->settings);
        }
    } else {
        // No record says which file holds its result, if any: it stays
        // kept for good, whatever a prune finds.
        if (util::Error error = store.ClaimOriginal(*sum)) {
            ConversionLog().Warning("{}: {}", shown, error.Text());
            return false;
        }
        if (record || path) ConversionLog().Warning("{}: kept by its content; its record did not describe it", shown);
    }
    return true;
}

// Removes a folder of the old layout once it is empty of what matters.
void RemoveFiles(const util::PrivateFolder& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) ::unlinkat(folder.fd.Get(), name.c_str(), 0);
}

// The backups of the old layout become originals kept by their content,
// their records results and verdicts; the folder goes once nothing is left
// for later.
void ConvertBackups(const ContentStore& store, const util::PrivateFolder& root, ConversionReport& report) {
    const util::Result<util::PrivateFolder> backups = util::OpenPrivateSubfolder(root, "backup");
    // Held shared as a compression holds it: no prune lets an original
    // go between its keeping here and the record that names it.
    const util::Result<OriginalsLock> keeping = store.LockOriginals(FolderLock::Mode::Shared);
    if (!backups || !keeping) return;
    const std::vector<std::string> names = Names(backups->fd.Get());
    const std::set<std::string> present(names.begin(), names.end());
    std::vector<std::string> done;
    for (const auto& name : names) {
        if (EndsWith(name, ".json") || EndsWith(name, ".tmp")) continue;
        if (ConvertBackup(store, *backups, name, report)) {
            done.push_back(name);
            if (present.contains(name + ".json")) done.push_back(name + ".json");
        } else {
            ++report.leftForLater;
        }
    }
    // A record without its backup: nothing to restore from, but a
    // verdict still saves running the tools.
    for (const auto& name : names) {
        if (!EndsWith(name, ".json")) continue;
        const std::string backupName = name.substr(0, name.size() - 5);
        if (present.contains(backupName)) continue;
        if (const auto record = ReadOldRecord(*backups, name); record && !record->compressed) {
            (void)store.RememberNotSmaller(record->original, record->settings);
        }
        done.push_back(name);
    }
    for (const auto& name : names) {
        if (EndsWith(name, ".tmp")) done.push_back(name);
    }
    RemoveFiles(*backups, done);
    if (report.leftForLater == 0) ::unlinkat(root.fd.Get(), "backup", AT_REMOVEDIR);
}

bool IsFolderIn(const util::PrivateFolder& root, const char* name) {
    struct stat status {};
    return ::fstatat(root.fd.Get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

ConversionReport ConvertOldCache(const ContentStore& store) {
    ConversionReport report;
    const util::Result<util::PrivateFolder> root = store.Layout().OpenRoot();
    if (!root) return report;
    if (IsFolderIn(*root, "backup")) ConvertBackups(store, *root, report);
    // The old thumbnails were named after paths: made again by content when asked for.
    if (IsFolderIn(*root, "thumbnail")) {
        if (const util::Result<util::PrivateFolder> thumbnails = util::OpenPrivateSubfolder(*root, "thumbnail")) {
            RemoveFiles(*thumbnails, Names(thumbnails->fd.Get()));
            ::unlinkat(root->fd.Get(), "thumbnail", AT_REMOVEDIR);
        }
    }
    if (report.originalsKept > 0 || report.leftForLater > 0) {
        ConversionLog().Notice(
            "cache converted: {} originals kept by their content, {} results remembered, {} left for later",
            report.originalsKept, report.resultsRemembered, report.leftForLater);
    }
    return report;
}

void RemoveStaleWork(const Cache& cache) {
    struct stat status {};
    if (::stat(cache.FolderPath(cache_names::kWork).c_str(), &status) != 0) return;
    const util::Result<util::PrivateFolder> work = cache.OpenFolder(cache_names::kWork);
    if (!work) return;
    std::vector<std::string> stale;
    for (const auto& name : Names(work->fd.Get())) {
        if (!IsStaleWorkingCopy(name)) continue;
        // A worker's own folder, with its working copy and what it was keeping.
        if (const util::Result<util::PrivateFolder> own = util::OpenPrivateSubfolder(*work, name)) {
            RemoveFiles(*own, Names(own->fd.Get()));
            ::unlinkat(work->fd.Get(), name.c_str(), AT_REMOVEDIR);
            continue;
        }
        stale.push_back(name);
    }
    RemoveFiles(*work, stale);
}

}  // namespace task
