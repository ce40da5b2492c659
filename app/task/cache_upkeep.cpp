/*
 * Counts what the cache folders hold and removes what nothing in the cache refers to any more. A
 * prune locks the originals, scans the records, then goes through originals, results, verdicts and
 * thumbnails in that order. Along the way it gathers the hashes the cache still knows, and the
 * thumbnails come last because they are judged by that set. Files are recognised by their names,
 * and a name that fits no known form is neither counted nor removed. Folders that are missing or
 * cannot be opened are skipped.
 */
#include "app/task/cache_upkeep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <set>

#include "app/task/cache_names.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/private_files.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

using cache_names::IsHashName;
using cache_names::IsTemporary;
constexpr std::string_view kOriginalsFolder = cache_names::kOriginals;
constexpr std::string_view kResultsFolder = cache_names::kResults;
constexpr std::string_view kVerdictsFolder = cache_names::kVerdicts;
constexpr std::string_view kThumbnailsFolder = cache_names::kThumbnails;

// An existing folder of the cache, opened; never made here.
std::optional<CacheFolder> OpenExistingFolder(const Cache& cache, std::string_view kind) {
    struct stat status {};
    // Checked first because OpenFolder makes a missing folder. With lstat a symbolic link shows as
    // a link, not a folder, and is turned down here.
    if (::lstat(cache.FolderPath(kind).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    util::Result<CacheFolder> folder = cache.OpenFolder(kind);
    if (!folder) return std::nullopt;
    return std::move(folder).Value();
}

// Opened relative to the parent's descriptor, so the parent's path is not resolved again;
// O_NOFOLLOW makes a link at this name fail, which gives nullopt.
std::optional<CacheFolder> OpenSub(const CacheFolder& parent, const std::string& name) {
    util::Result<util::Fd> opened =
        util::sys::OpenAt(parent.fd.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, util::ShownPath(parent, name));
    if (!opened) return std::nullopt;
    return CacheFolder{std::move(opened).Value(), util::ShownPath(parent, name)};
}

struct Entry {
    std::string name;
    struct stat status {};
};

// The regular files in a folder, with their status.
std::vector<Entry> Files(const CacheFolder& folder) {
    std::vector<util::FolderEntry> names;
    std::vector<Entry> files;
    // A folder that cannot be listed looks the same to callers as an empty one.
    if (!util::ListFolder(folder.fd.Get(), names)) return files;
    for (const auto& name : names) {
        Entry entry{name.name, {}};
        // A file may vanish between the listing and this call; it is then skipped. Links are not
        // followed, so a link to a regular file is left out as well.
        if (::fstatat(folder.fd.Get(), name.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(entry.status.st_mode)) files.push_back(std::move(entry));
    }
    return files;
}

std::vector<std::string> Subfolders(const CacheFolder& folder) {
    std::vector<util::FolderEntry> names;
    std::vector<std::string> folders;
    if (!util::ListFolder(folder.fd.Get(), names)) return folders;
    for (const auto& name : names) {
        struct stat status {};
        if (::fstatat(folder.fd.Get(), name.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode)) {
            folders.push_back(name.name);
        }
    }
    return folders;
}

// Records, verdicts and thumbnails by their ending; temporaries by theirs.
void CountFolder(const CacheFolder& folder, std::string_view extension, FileCount& kept, FileCount& temporaries) {
    for (const auto& entry : Files(folder)) {
        if (IsTemporary(entry.name)) {
            temporaries.Add(entry.status.st_size);
        } else if (IsHashName(entry.name, extension)) {
            // With an empty extension the name must be exactly 32 hex digits, so a
            // "<hash>.claimed" of 40 characters enters neither count.
            kept.Add(entry.status.st_size);
        }
    }
}

// Ties each removal to its entry in the report. It keeps a reference, so the report must outlive
// it; the caller passes the count to raise, which lets one remover serve every folder.
class Remover {
public:
    explicit Remover(PruneReport& report) : report_(report) {}
    bool Remove(const CacheFolder& folder, const Entry& entry, std::string why, FileCount& count) {
        // Nothing is reported or counted unless the unlink succeeded; callers can use the false to
        // treat the file as still there.
        if (::unlinkat(folder.fd.Get(), entry.name.c_str(), 0) != 0) return false;
        report_.removed.push_back({util::ShownPath(folder, entry.name), std::move(why), entry.status.st_size});
        count.Add(entry.status.st_size);
        return true;
    }

private:
    PruneReport& report_;
};

// An age equal to the limit already counts as old: with a limit of 3600 seconds, a file changed
// exactly 3600 seconds ago passes. A modification time in the future gives a negative age, which
// no positive limit accepts.
bool OlderThan(const struct stat& status, std::chrono::seconds age) {
    return std::time(nullptr) - status.st_mtim.tv_sec >= age.count();
}

}  // namespace

FileCount OriginalsKept(const Cache& cache) {
    FileCount kept;
    // Filled because CountFolder asks for it, then dropped.
    FileCount temporaries;
    if (const auto originals = OpenExistingFolder(cache, kOriginalsFolder))
        CountFolder(*originals, "", kept, temporaries);
    return kept;
}

CacheInventory TakeInventory(const Cache& cache) {
    CacheInventory inventory;
    if (const auto originals = OpenExistingFolder(cache, kOriginalsFolder)) {
        CountFolder(*originals, "", inventory.originals, inventory.temporaries);
    }
    if (const auto results = OpenExistingFolder(cache, kResultsFolder)) {
        // Results lie one level deeper than the rest, in a folder for each size, so each of those
        // is opened and counted into the same totals.
        for (const auto& size : Subfolders(*results)) {
            if (const auto ofSize = OpenSub(*results, size)) {
                CountFolder(*ofSize, cache_names::kRecord, inventory.results, inventory.temporaries);
            }
        }
    }
    if (const auto verdicts = OpenExistingFolder(cache, kVerdictsFolder)) {
        CountFolder(*verdicts, cache_names::kRecord, inventory.verdicts, inventory.temporaries);
    }
    if (const auto thumbnails = OpenExistingFolder(cache, kThumbnailsFolder)) {
        // Counted here rather than by CountFolder, since a thumbnail's name may carry its box
        // between hash and ending and so would not pass as a plain hash name.
        for (const auto& entry : Files(*thumbnails)) {
            if (IsTemporary(entry.name)) {
                inventory.temporaries.Add(entry.status.st_size);
            } else if (cache_names::ThumbnailHashOf(entry.name)) {
                inventory.thumbnails.Add(entry.status.st_size);
            }
        }
    }
    return inventory;
}

namespace {

constexpr std::string_view kStopped = "a temporary left by a write that stopped";

// originals/, held exclusively: the temporaries (no keeping is under way) and
// the originals no record names, unless a record cannot be read or the
// original is claimed. The hashes of the originals that stay go to known.
void PruneOriginals(const OriginalsLock& held, const RecordScan& scan, Remover& remover, PruneReport& report,
                    std::set<std::string>& known) {
    // Listed once and gone through twice: the listing may give an original before its claim, so
    // all claims must be known before the first original is judged.
    const std::vector<Entry> originals = Files(held.folder);
    std::set<std::string> claimed;
    for (const auto& entry : originals) {
        if (auto hash = cache_names::HashOf(entry.name, cache_names::kClaim)) claimed.insert(std::move(*hash));
    }
    for (const auto& entry : originals) {
        if (IsTemporary(entry.name)) {
            // Every keeping of an original holds originals/ shared: none is under way.
            remover.Remove(held.folder, entry, std::string{kStopped}, report.temporaries);
            continue;
        }
        // Claim files stop here too, so they are neither removed nor added to the known hashes.
        if (!IsHashName(entry.name, "")) continue;
        const std::string& hash = entry.name;
        // A single damaged record keeps every original, because it might be the one that names it.
        // Removal is tried last in the condition: if it fails, the original is still there and its
        // hash goes on to the known ones, which keeps its thumbnail as well.
        if (scan.damaged == 0 && !scan.neededOriginals.contains(hash) && !claimed.contains(hash) &&
            remover.Remove(held.folder, entry, "an original no record names", report.originals)) {
            continue;
        }
        known.insert(hash);
    }
    // This runs before the other folders are pruned, so the temporaries counted so far are all
    // from this one. The flush makes the removals outlast a crash.
    if (report.originals.files > 0 || report.temporaries.files > 0) {
        (void)util::sys::Fsync(held.folder.fd.Get(), held.folder.path);
    }
}

// The temporaries of results/, each folder of one size under its lock.
void PruneResults(const Cache& cache, Remover& remover, PruneReport& report) {
    const auto results = OpenExistingFolder(cache, kResultsFolder);
    if (!results) return;
    for (const auto& size : Subfolders(*results)) {
        // Declared before the lock, so the descriptor is still open when the lock is destroyed at
        // the end of each round.
        const auto ofSize = OpenSub(*results, size);
        if (!ofSize) continue;
        // Its records are written under this lock: a temporary seen under it is no write under way.
        const FolderLock lock(ofSize->fd.Get());
        for (const auto& entry : Files(*ofSize)) {
            // No age test is needed under the lock, unlike in the verdicts and thumbnails.
            if (IsTemporary(entry.name)) remover.Remove(*ofSize, entry, std::string{kStopped}, report.temporaries);
        }
    }
}

// The stale temporaries of verdicts/; the hashes of its verdicts go to known.
void PruneVerdicts(const Cache& cache, std::chrono::seconds staleAfter, Remover& remover, PruneReport& report,
                   std::set<std::string>& known) {
    const auto verdicts = OpenExistingFolder(cache, kVerdictsFolder);
    if (!verdicts) return;
    for (const auto& entry : Files(*verdicts)) {
        if (IsTemporary(entry.name)) {
            // No lock is taken on this folder, so age has to tell a stopped write from one under
            // way; a younger temporary stays for a later prune.
            if (OlderThan(entry.status, staleAfter)) {
                remover.Remove(*verdicts, entry, std::string{kStopped}, report.temporaries);
            }
        } else if (auto hash = cache_names::HashOf(entry.name, cache_names::kRecord)) {
            // The file's name is enough here; the verdict itself is not read.
            known.insert(std::move(*hash));
        }
    }
}

// The stale temporaries of thumbnails/, and the thumbnails of files the cache
// knows nothing of.
void PruneThumbnails(const Cache& cache, std::chrono::seconds staleAfter, Remover& remover, PruneReport& report,
                     const std::set<std::string>& known) {
    const auto thumbnails = OpenExistingFolder(cache, kThumbnailsFolder);
    if (!thumbnails) return;
    for (const auto& entry : Files(*thumbnails)) {
        if (IsTemporary(entry.name)) {
            if (OlderThan(entry.status, staleAfter)) {
                remover.Remove(*thumbnails, entry, std::string{kStopped}, report.temporaries);
            }
        } else if (const auto hash = cache_names::ThumbnailHashOf(entry.name); hash && !known.contains(*hash)) {
            // Reached for both name forms, with or without a box, when the hash is unknown. A name
            // that yields no hash is left alone.
            remover.Remove(*thumbnails, entry, "a thumbnail of a file the cache knows nothing of", report.thumbnails);
        }
    }
}

}  // namespace

util::Result<PruneReport> Prune(const ContentStore& store, std::chrono::seconds staleAfter) {
    const Cache& cache = store.Layout();
    PruneReport report;
    Remover remover(report);
    // Must come before the scan: a compression holds this lock shared from keeping an original
    // until its record is written. Scanning first could miss a record written in between and
    // remove an original still needed. The lock stays held until the function returns.
    const util::Result<OriginalsLock> held = store.LockOriginals(FolderLock::Mode::Exclusive);
    if (!held) return held.Error();
    const RecordScan scan = store.ScanRecords();
    report.damagedRecords = scan.damaged;
    // What the cache still knows of, for its thumbnails: the originals it
    // keeps, the files found not smaller and the results themselves.
    std::set<std::string> known = scan.results;
    // The order matters: originals and verdicts add to the known hashes, and the thumbnails are
    // then checked against the finished set. Run earlier, the last step would remove thumbnails
    // still in use.
    PruneOriginals(*held, scan, remover, report, known);
    PruneResults(cache, remover, report);
    PruneVerdicts(cache, staleAfter, remover, report, known);
    PruneThumbnails(cache, staleAfter, remover, report, known);
    return report;
}

}  // namespace task
