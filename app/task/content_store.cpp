/*
 * Keeps originals, result records, verdicts and thumbnails as files named by the hash of the bytes
 * they belong to. Result records and verdicts are JSON: ReadRecord fetches the text, a parser
 * takes it or refuses it, and a change rewrites the whole file under a lock on its folder. A
 * result record ties a result to the originals it came from, and ScanRecords collects those ties
 * so that DropUnneededOriginals can remove the originals no record names. Where both locks are
 * needed, originals/ is locked before results/<size>/. A record that cannot be trusted is never
 * taken as proof that an original is unneeded.
 */
#include "app/task/content_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>
#include <nlohmann/json.hpp>

#include "app/task/cache_names.hpp"
#include "app/util/base64.hpp"
#include "app/util/fd.hpp"
#include "app/util/folder_entries.hpp"
#include "app/util/log.hpp"
#include "app/util/private_files.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

// Written into result records and verdicts alike and compared for equality when they are read.
// Raising it makes the result records already on disk count as damaged, which also stops
// DropUnneededOriginals, and makes the old verdicts count as unknown.
constexpr int kRecordVersion = 2;
// A record is a few hundred bytes; anything much bigger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
// Paths remembered for one original of a result: enough to tell apart the
// images that gave the same result, without growing for ever.
constexpr std::size_t kMaxPathsPerOriginal = 16;

using cache_names::IsHash;
using cache_names::kOriginals;
using cache_names::kResults;
using cache_names::kThumbnails;
using cache_names::kVerdicts;
using cache_names::Named;

// Built at the first call, so code that runs during static initialisation can log too.
const util::Logger& StoreLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

// One generator for each thread, so no lock is needed. The number is padded to 16 hex digits: 255
// gives 00000000000000ff. KeepOriginal creates its file with O_EXCL, so a name drawn twice fails
// there instead of overwriting.
std::string RandomName() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

// The keys must stay those that SumFromJson looks for; records on disk depend on both.
nlohmann::json SumJson(const FileSum& sum) { return {{"size", sum.size}, {"xxh3_128", sum.hash}}; }

// Gives nothing unless both members are there with the right types. A size written as 12.0 is
// refused, as it is not an integer.
std::optional<FileSum> SumFromJson(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto size = value.find("size");
    const auto hash = value.find("xxh3_128");
    if (size == value.end() || !size->is_number_integer() || hash == value.end() || !hash->is_string()) {
        return std::nullopt;
    }
    FileSum sum{size->get<std::int64_t>(), hash->get<std::string>()};
    // The hash of an original serves as its file name in originals/, so text of any other form is
    // stopped here.
    if (sum.size < 0 || !IsHash(sum.hash)) return std::nullopt;
    return sum;
}

}  // namespace

// Waits until the lock is granted, and begins again when a signal interrupts the wait. The
// descriptor is borrowed and must stay open as long as this object lives. The lock belongs to that
// opening of the folder: a second exclusive lock through another opening waits for the first, even
// within one thread.
FolderLock::FolderLock(int fd, Mode mode) : fd_(fd) {
    while (::flock(fd_, mode == Mode::Shared ? LOCK_SH : LOCK_EX) != 0 && errno == EINTR) {}
}

// Unlocks without closing, since the descriptor belongs to the caller.
FolderLock::~FolderLock() { ::flock(fd_, LOCK_UN); }

namespace {

// Missing means that nothing is known of these bytes; Damaged means that something is there but
// must not be relied on. Recall passes the difference on, so that a damaged record is not mistaken
// for an image never seen.
enum class RecordRead { Missing, Damaged, Read };

// The text of name in folder: missing, damaged (with a warning), or read.
RecordRead ReadRecord(const CacheFolder& folder, const std::string& name, std::string& text) {
    util::Result<util::Fd> file = util::OpenPrivateFile(folder, name, O_RDONLY, util::LooseFile::Tighten);
    const std::string shown = util::ShownPath(folder, name);
    if (!file) {
        // Only a file that is not there is Missing. Any other failure to open, such as a refused
        // permission, may hide a real record and so counts as damage.
        if (file.Error().Code() == std::errc::no_such_file_or_directory) return RecordRead::Missing;
        StoreLog().Warning("{} not trusted: {}", shown, file.Error().Text());
        return RecordRead::Damaged;
    }
    struct stat status {};
    // Checked before the text is allocated, so a huge file costs no memory. Exactly 1,048,576
    // bytes still pass, one more does not.
    if (::fstat(file->Get(), &status) != 0 || static_cast<std::size_t>(status.st_size) > kMaxRecordBytes) {
        StoreLog().Warning("{} not trusted: not a record", shown);
        return RecordRead::Damaged;
    }
    text.assign(static_cast<std::size_t>(status.st_size), '\0');
    // Fewer bytes than the status promised means the file shrank in between; half a record is not
    // handed to the parser. An empty file passes here and is refused by the parser.
    if (util::ReadAt(file->Get(), text, 0) != static_cast<ssize_t>(text.size())) {
        StoreLog().Warning("{} not trusted: cannot be read", shown);
        return RecordRead::Damaged;
    }
    return RecordRead::Read;
}

// One original that a result came from, and where it was compressed.
struct Source {
    FileSum original;
    // Oldest first: a new path is added at the end, and the first one goes when the list outgrows
    // kMaxPathsPerOriginal.
    std::vector<std::string> paths;
    // The settings of the latest compression of this original into this result; RememberResult
    // overwrites them each time.
    std::string settings;
    // What the tools did ("palette, 212 colours"); empty in earlier records.
    std::string done = {};
};

// A result the user chose to keep at path: its original, of this sum, was let go.
struct Acceptance {
    FileSum original;
    // AcceptResult removes an earlier acceptance of the same path before it adds one, so a path is
    // not listed twice by it.
    std::string path;
};

// What a result record holds: the originals still kept for it, and where it
// was accepted. One of the two is never empty.
struct ResultRecord {
    // The order carries meaning: the last entry is the latest compression, and Recall falls back
    // to it for a path it does not know.
    std::vector<Source> sources;
    std::vector<Acceptance> accepted;
};

// A result record, or why it is not trusted.
util::Result<ResultRecord> ParseResultRecord(std::string_view text, const FileSum& result) {
    // Parsed without exceptions: broken text gives a discarded value. One bad entry refuses the
    // whole record instead of being skipped, because a skipped original would be missing from the
    // scan's needed originals and could then be removed.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return util::Error("not a record");
    // A record without a version reads as 0 and is refused as well.
    if (value.value("version", 0) != kRecordVersion) return util::Error("another version");
    // The record must name the same size and hash that its folder and file name stand for, so one
    // copied or renamed to another result is not believed. A missing or malformed sum gives
    // nullopt, which compares unequal to any sum.
    if (SumFromJson(value.value("result", nlohmann::json())) != result)
        return util::Error("the record of another file");
    ResultRecord record;
    // Optional, since ResultRecordText leaves the list out when it is empty.
    if (const auto accepted = value.find("accepted"); accepted != value.end()) {
        if (!accepted->is_array()) return util::Error("acceptances that are not a list");
        for (const auto& entry : *accepted) {
            const auto original =
                entry.is_object() ? SumFromJson(entry.value("original", nlohmann::json())) : std::nullopt;
            if (!original) return util::Error("an acceptance without its original's sum");
            const auto path = entry.find("path");
            const std::optional<std::string> bytes =
                path != entry.end() && path->is_string() ? PathFromRecord(path->get<std::string>()) : std::nullopt;
            if (!bytes) return util::Error("a path that is not base64");
            record.accepted.push_back(Acceptance{*original, *bytes});
        }
    }
    const auto originals = value.find("originals");
    // The list must be present even when it is empty; ResultRecordText always writes it.
    if (originals == value.end() || !originals->is_array()) return util::Error("no original");
    // Without an original a record says something only when the result was accepted.
    if (originals->empty() && record.accepted.empty()) return util::Error("no original");
    for (const auto& entry : *originals) {
        Source source;
        const auto original = SumFromJson(entry.value("original", nlohmann::json()));
        if (!original) return util::Error("an original without its sum");
        source.original = *original;
        const auto paths = entry.find("paths");
        // The list itself is required, but an empty one passes.
        if (paths == entry.end() || !paths->is_array()) return util::Error("an original without paths");
        for (const auto& path : *paths) {
            const std::optional<std::string> bytes =
                path.is_string() ? PathFromRecord(path.get<std::string>()) : std::nullopt;
            if (!bytes) return util::Error("a path that is not base64");
            source.paths.push_back(*bytes);
        }
        const auto settings = entry.find("settings");
        if (settings == entry.end() || !settings->is_string()) return util::Error("an original without settings");
        source.settings = settings->get<std::string>();
        // Missing or of another type, this leaves the text empty and does not refuse the record:
        // it only describes the result and nothing is decided by it.
        if (const auto done = entry.find("done"); done != entry.end() && done->is_string()) {
            source.done = done->get<std::string>();
        }
        record.sources.push_back(std::move(source));
    }
    return record;
}

// The counterpart of ParseResultRecord: a key changed here must change there too. The arrays keep
// the order of the vectors, so the latest source is still last after a round trip.
std::string ResultRecordText(const FileSum& result, const ResultRecord& record) {
    nlohmann::json originals = nlohmann::json::array();
    for (const auto& source : record.sources) {
        nlohmann::json paths = nlohmann::json::array();
        for (const auto& path : source.paths) paths.push_back(PathToRecord(path));
        nlohmann::json entry{{"original", SumJson(source.original)}, {"paths", paths}, {"settings", source.settings}};
        if (!source.done.empty()) entry["done"] = source.done;
        originals.push_back(std::move(entry));
    }
    nlohmann::json value{{"version", kRecordVersion}, {"result", SumJson(result)}, {"originals", originals}};
    if (!record.accepted.empty()) {
        nlohmann::json accepted = nlohmann::json::array();
        for (const auto& acceptance : record.accepted) {
            accepted.push_back({{"original", SumJson(acceptance.original)}, {"path", PathToRecord(acceptance.path)}});
        }
        value["accepted"] = std::move(accepted);
    }
    return value.dump() + "\n";
}

// Only the hash is in the name. For results the size comes from the folder, for verdicts from the
// sum inside the file, and the readers check it against the sum they were asked for.
std::string RecordName(const FileSum& sum) { return Named(sum.hash, cache_names::kRecord); }

// The folder of results of this size, when there is one; never made here.
std::optional<CacheFolder> OpenResultsOfSize(const Cache& cache, std::int64_t size) {
    // A failure at either step gives nothing, just like a folder that does not exist. O_NOFOLLOW
    // and O_DIRECTORY keep a link or a plain file of that name from being opened as the folder.
    const util::Result<CacheFolder> results = cache.OpenFolder(kResults);
    if (!results) return std::nullopt;
    const std::string name = cache_names::SizeFolder(size);
    util::Result<util::Fd> opened = util::sys::OpenAt(results->fd.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                                      util::ShownPath(*results, name));
    if (!opened) return std::nullopt;
    return CacheFolder{std::move(opened).Value(), util::ShownPath(*results, name)};
}

}  // namespace

namespace {

// The sum of the bytes given to it, in the records' form.
class Summer {
public:
    // The state is allocated by the member initialiser before this body runs. If that or the reset
    // fails, state_ stays null, so Ready must be asked before Add or Sum is called.
    Summer() {
        if (state_ != nullptr && XXH3_128bits_reset(state_) != XXH_OK) {
            XXH3_freeState(state_);
            state_ = nullptr;
        }
    }
    // The object owns state_ and frees it in its destructor; a copy would free it a second time.
    Summer(const Summer&) = delete;
    Summer& operator=(const Summer&) = delete;
    ~Summer() { XXH3_freeState(state_); }
    bool Ready() const { return state_ != nullptr; }
    void Add(std::span<const char> bytes) {
        (void)XXH3_128bits_update(state_, bytes.data(), bytes.size());
        // Counted here because the total is both part of the sum and the offset at which SumWhile
        // reads next.
        size_ += static_cast<std::int64_t>(bytes.size());
    }
    std::int64_t Size() const { return size_; }
    FileSum Sum() const {
        XXH128_canonical_t canonical;
        // The canonical form has a fixed byte order, so the same bytes get the same hash text on
        // every machine.
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * sizeof canonical.digest);
        // Two digits for each byte, high half first: 0xa7 gives 10 and 7, written "a7". The 16
        // bytes of the digest make 32 characters.
        for (const unsigned char byte : canonical.digest) {
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
        }
        return FileSum{size_, std::move(hex)};
    }

private:
    XXH3_state_t* state_ = XXH3_createState();
    std::int64_t size_ = 0;
};

// Reads a file from its start in pieces of this size: an image of a few
// kilobytes in one, without a megabyte to allocate and clear for each sum.
constexpr std::size_t kSumPiece = 64 * 1024;

// Reads fd from its start to its end, each piece handed to sink before the next.
template <typename Sink>
util::Result<FileSum> SumWhile(int fd, const std::string& shownPath, Sink&& sink) {
    Summer summer;
    if (!summer.Ready()) return util::Error("hash " + shownPath + ": out of memory");
    // Left unfilled: only what a read wrote is used.
    std::array<char, kSumPiece> buffer;
    for (;;) {
        // Reads at an explicit offset, the number of bytes summed so far, so a descriptor that was
        // read before is still summed from its start.
        const ssize_t got = util::ReadAt(fd, buffer, static_cast<off_t>(summer.Size()));
        if (got < 0) return util::Error::FromErrno("read", shownPath, errno);
        // The end is where a read returns nothing, not a size asked for beforehand. With full
        // reads, a file of 150,000 bytes comes in pieces of 65,536, 65,536 and 18,928. An empty
        // file gives size 0 and the hash of no bytes.
        if (got == 0) break;
        const std::span<const char> piece(buffer.data(), static_cast<std::size_t>(got));
        // The sink goes first, and its error ends the reading: a sum is returned only when the
        // sink took every piece.
        if (util::Error error = sink(piece)) return error;
        summer.Add(piece);
    }
    return summer.Sum();
}

}  // namespace

util::Result<FileSum> SumOpenFile(int fd, const std::string& shownPath) {
    return SumWhile(fd, shownPath, [](std::span<const char>) { return util::Error(); });
}

// The sum describes exactly the bytes written, even if the source changes during the copy. On an
// error, part of the file may already be in the target, and the caller has to discard it.
util::Result<FileSum> CopyAndSum(int from, int to, const std::string& shownFrom, const std::string& shownTo) {
    return SumWhile(from, shownFrom, [to, &shownTo](std::span<const char> piece) {
        return util::sys::WriteAll(to, std::string_view(piece.data(), piece.size()), shownTo);
    });
}

// A path on disk is a run of bytes that need not be UTF-8, while JSON text must be: dump() would
// throw on such a path. Base64 carries the bytes through unchanged.
std::string PathToRecord(std::string_view path) { return util::Base64Encode(path, util::Base64Alphabet::Standard); }

std::optional<std::string> PathFromRecord(std::string_view text) {
    return util::Base64Decode(text, util::Base64Alphabet::Standard);
}

// Costs one status call and no hash. A yes only means that the folder for this size exists: it
// stays when ChangeRecord removes the last record in it, so Recall still has to decide.
bool ContentStore::MayBeResult(std::int64_t size) const {
    struct stat status {};
    const std::string folder = util::JoinSlashPath(cache_.FolderPath(kResults), cache_names::SizeFolder(size));
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

ResultRecall ContentStore::Recall(const FileSum& file, const std::string& path) const {
    // The answer is looked for in a fixed order: an acceptance at this path, a source compressed
    // at this path, the latest source, and last the latest acceptance. An empty answer means there
    // is no record for these bytes.
    const std::optional<CacheFolder> results = OpenResultsOfSize(cache_, file.size);
    if (!results) return {};
    std::string text;
    switch (ReadRecord(*results, RecordName(file), text)) {
        case RecordRead::Missing: return {};
        case RecordRead::Damaged: return {ResultRecall::Kind::RecordDamaged, {}};
        case RecordRead::Read: break;
    }
    const util::Result<ResultRecord> record = ParseResultRecord(text, file);
    if (!record) {
        StoreLog().Warning("{} not trusted: {}", util::ShownPath(*results, RecordName(file)), record.Error().Text());
        return {ResultRecall::Kind::RecordDamaged, {}};
    }
    const auto& sources = record->sources;
    const auto& accepted = record->accepted;
    // Searched from the back, so the newest acceptance wins. It comes before the sources because
    // the user's choice at this path holds even while an original is still kept for other paths.
    if (const auto kept = std::find_if(accepted.rbegin(), accepted.rend(),
                                       [&path](const Acceptance& acceptance) { return acceptance.path == path; });
        kept != accepted.rend()) {
        return {ResultRecall::Kind::Accepted, kept->original};
    }
    // The original compressed at this path, else the latest: a file moved
    // since has no other claim.
    const auto here = std::find_if(sources.rbegin(), sources.rend(), [&path](const Source& source) {
        return std::find(source.paths.begin(), source.paths.end(), path) != source.paths.end();
    });
    if (here != sources.rend()) return {ResultRecall::Kind::Result, here->original, here->settings, here->done};
    if (!sources.empty()) {
        // With original A compressed at /x/1.png and later B at /x/2.png into the same result,
        // asking for /x/1.png gives A, and asking for /y/3.png ends here with B.
        const Source& latest = sources.back();
        return {ResultRecall::Kind::Result, latest.original, latest.settings, latest.done};
    }
    // Reached only without sources. ParseResultRecord refuses a record that has neither sources
    // nor acceptances, so there is a last element to take.
    return {ResultRecall::Kind::Accepted, accepted.back().original};
}

namespace {

// Whether the file at path may still be the result: it is, or it cannot be
// told (a folder that is gone may be a disk that is not mounted now, a
// relative path another process's folder). Only a
// file that is there with other bytes, or gone from a folder that is there,
// is known not to need the result's original any more.
bool MayStillHold(const std::string& path, const FileSum& result) {
    // A relative path names a file only for the process that included it.
    if (path.empty() || path.front() != '/') return true;
    struct stat status {};
    // Follows links, so a link at the path is judged by the file it leads to.
    if (::stat(path.c_str(), &status) != 0) {
        // Any error but ENOENT, such as a folder that may not be searched, says nothing about the
        // file, so the original stays needed.
        if (errno != ENOENT) return true;
        struct stat folder {};
        const std::size_t slash = path.rfind('/');
        // For /mnt/disk/a.png this is /mnt/disk, and for /a.png it is /. If the parent answers,
        // the file is really gone and the result is false; if it does not, the file may come back
        // with its folder.
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return ::stat(parent.c_str(), &folder) != 0;
    }
    if (!S_ISREG(status.st_mode)) return false;
    // A different size settles it without reading the file; only an equal size leads to the hash
    // below.
    if (status.st_size != result.size) return false;
    // Non-blocking, because a pipe may have taken the file's place since the status call and would
    // hold up the open.
    const util::Result<util::Fd> file = util::sys::Open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return true;
    const util::Result<FileSum> sum = SumOpenFile(file->Get(), path);
    // A file that cannot be read to its end counts as still holding the result.
    return !sum || *sum == result;
}

// The path leaves the original's entry, and with it every path of the entry
// that is known no longer to hold the result; an entry without a path goes.
void LeaveSource(ResultRecord& record, const FileSum& result, const FileSum& original, const std::string& path) {
    const auto source = std::find_if(record.sources.begin(), record.sources.end(),
                                     [&original](const Source& entry) { return entry.original == original; });
    if (source == record.sources.end()) return;
    // Removed without a look at the file, since the caller has already decided about this path.
    // The others are checked on disk, and those of the same size are hashed, all while
    // ChangeRecord holds the folder's lock.
    std::erase(source->paths, path);
    std::erase_if(source->paths, [&result](const std::string& other) { return !MayStillHold(other, result); });
    // Once the entry is gone this record no longer needs the original, and DropUnneededOriginals
    // may remove its bytes if no other record names it.
    if (source->paths.empty()) record.sources.erase(source);
}

// Changes the record of result under its folder's lock; one left without
// originals and acceptances goes. Nothing for a record that is not there or
// cannot be trusted (what it names is unknown).
util::Error ChangeRecord(const Cache& cache, const FileSum& result, const std::function<bool(ResultRecord&)>& change) {
    const std::optional<CacheFolder> ofSize = OpenResultsOfSize(cache, result.size);
    // Nothing to change is a success here, and change is then not called. A caller that must know
    // whether it ran sets a flag inside it, as NotePath and AcceptResult do.
    if (!ofSize) return util::Error();
    // Held from the read to the write; otherwise two changes could start from the same text and
    // the later write would undo the earlier one.
    const FolderLock lock(ofSize->fd.Get());
    std::string text;
    if (ReadRecord(*ofSize, RecordName(result), text) != RecordRead::Read) return util::Error();
    util::Result<ResultRecord> record = ParseResultRecord(text, result);
    if (!record) return util::Error();
    // False means that the record is already as wanted, and saves the write.
    if (!change(*record)) return util::Error();
    // ParseResultRecord would refuse a record with both lists empty, and the scan would then count
    // it as damaged, so the file is removed instead of written.
    if (record->sources.empty() && record->accepted.empty()) {
        const std::string name = RecordName(result);
        if (::unlinkat(ofSize->fd.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return util::Error::FromErrno("remove", util::ShownPath(*ofSize, name), errno);
        }
        (void)util::sys::Fsync(ofSize->fd.Get(), ofSize->path);
        return util::Error();
    }
    return ReplaceCacheFile(*ofSize, RecordName(result), ResultRecordText(result, *record));
}

}  // namespace

bool ContentStore::NotePath(const FileSum& result, const FileSum& original, const std::string& path,
                            std::string_view settings) const {
    // Shared with keeping originals: an original found here is not removed
    // before the record names it again.
    const util::Result<OriginalsLock> held = LockOriginals(FolderLock::Mode::Shared);
    // The original must be on disk with its right size before a record may name it. The lock taken
    // above lasts to the end of the method, so it cannot be removed between this check and the
    // write.
    if (!held || !OriginalPath(original)) return false;
    // Stays false when ChangeRecord finds no record it can trust, since it then returns success
    // without calling the function.
    bool named = false;
    const util::Error error = ChangeRecord(cache_, result, [&](ResultRecord& record) {
        auto source = std::find_if(record.sources.begin(), record.sources.end(),
                                   [&original](const Source& entry) { return entry.original == original; });
        if (source == record.sources.end()) {
            // Its last path was restored or accepted meanwhile, its bytes not yet let go.
            record.sources.insert(record.sources.begin(), Source{original, {}, std::string{settings}});
            // Put at the front so that it does not pass for the latest source in Recall. The
            // insertion invalidates source, hence the new iterator.
            source = record.sources.begin();
        }
        named = true;
        // Already listed: nothing is written, and named, set just before, still makes the call a
        // success.
        if (std::find(source->paths.begin(), source->paths.end(), path) != source->paths.end()) return false;
        source->paths.push_back(path);
        // A seventeenth path pushes out the oldest one.
        if (source->paths.size() > kMaxPathsPerOriginal) source->paths.erase(source->paths.begin());
        return true;
    });
    if (error) StoreLog().Warning("{}", error.Text());
    return named && !error;
}

util::Error ContentStore::ReleaseResult(const FileSum& result, const FileSum& original, const std::string& path) const {
    // Only the record changes here; the original's bytes stay until DropUnneededOriginals is asked
    // to remove them. LeaveSource does not tell whether it changed anything, so the record is
    // always written back.
    return ChangeRecord(cache_, result, [&](ResultRecord& record) {
        LeaveSource(record, result, original, path);
        return true;
    });
}

util::Error ContentStore::AcceptResult(const FileSum& result, const FileSum& original, const std::string& path) const {
    const std::optional<CacheFolder> ofSize = OpenResultsOfSize(cache_, result.size);
    if (!ofSize) return util::Error(path + ": not known as a result of ours");
    // Tells a change that was made from the quiet success ChangeRecord returns for a missing or
    // untrusted record.
    bool known = false;
    util::Error error = ChangeRecord(cache_, result, [&](ResultRecord& record) {
        known = true;
        LeaveSource(record, result, original, path);
        std::erase_if(record.accepted, [&path](const Acceptance& acceptance) { return acceptance.path == path; });
        // Also keeps the record from being empty when LeaveSource took its last original:
        // ChangeRecord then rewrites it instead of removing it, and Recall can go on answering
        // Accepted.
        record.accepted.push_back(Acceptance{original, path});
        if (record.accepted.size() > kMaxPathsPerOriginal) record.accepted.erase(record.accepted.begin());
        return true;
    });
    if (!error && !known) error = util::Error(path + ": not known as a result of ours");
    return error;
}

util::Result<OriginalsLock> ContentStore::LockOriginals(FolderLock::Mode mode) const {
    util::Result<CacheFolder> originals = cache_.OpenFolder(kOriginals);
    if (!originals) return originals.Error();
    // The folder stands before the lock among the members, so the lock is destroyed first and
    // releases through a descriptor that is still open.
    OriginalsLock held{std::move(originals).Value(), nullptr};
    // Waits here for as long as others hold the folder in a mode that excludes this one. The lock
    // sits behind a pointer, so moving the whole object does not run the destructor that unlocks.
    held.lock = std::make_unique<FolderLock>(held.folder.fd.Get(), mode);
    return held;
}

RecordScan ContentStore::ScanRecords() const {
    // Takes no lock itself. A caller that acts on the answer must hold originals/ exclusively, as
    // DropUnneededOriginals does, or NotePath could name an original after its record was scanned.
    RecordScan scan;
    const util::Result<CacheFolder> results = cache_.OpenFolder(kResults);
    if (!results) return scan;
    std::vector<util::FolderEntry> sizes;
    if (!util::ListFolder(results->fd.Get(), sizes)) return scan;
    for (const auto& size : sizes) {
        // Entries whose name is not a size are passed over, not counted as damage.
        const std::optional<std::int64_t> resultSize = cache_names::SizeOfFolder(size.name);
        if (!resultSize) continue;
        const std::optional<CacheFolder> ofSize = OpenResultsOfSize(cache_, *resultSize);
        if (!ofSize) continue;
        std::vector<util::FolderEntry> names;
        if (!util::ListFolder(ofSize->fd.Get(), names)) {
            // The records inside are unknown and may name originals, so the whole folder counts as
            // one damaged record.
            ++scan.damaged;
            continue;
        }
        for (const auto& entry : names) {
            const std::string& name = entry.name;
            std::optional<std::string> hash = cache_names::HashOf(name, cache_names::kRecord);
            if (!hash) continue;
            const FileSum result{*resultSize, std::move(*hash)};
            std::string text;
            // Counted before the read, so damaged records are included in this number.
            ++scan.records;
            // A record that was listed but is gone by now counts as damaged too, which errs on the
            // side of keeping originals.
            if (ReadRecord(*ofSize, name, text) != RecordRead::Read) {
                ++scan.damaged;
                continue;
            }
            scan.recordBytes += static_cast<std::int64_t>(text.size());
            const util::Result<ResultRecord> record = ParseResultRecord(text, result);
            if (!record) {
                ++scan.damaged;
                continue;
            }
            scan.results.insert(result.hash);
            // Sources only: an acceptance names an original that was let go and must not keep it
            // in the cache.
            for (const auto& source : record->sources) scan.neededOriginals.insert(source.original.hash);
        }
    }
    return scan;
}

util::Result<std::vector<FileSum>> ContentStore::DropUnneededOriginals(const std::vector<FileSum>& originals) const {
    std::vector<FileSum> dropped;
    // Returns before the exclusive lock is asked for, so an empty list never waits on a
    // compression.
    if (originals.empty()) return dropped;
    const util::Result<OriginalsLock> held = LockOriginals(FolderLock::Mode::Exclusive);
    if (!held) return held.Error();
    // Scanned only after the lock is held: NotePath needs it in shared mode, so it cannot name an
    // original between this scan and the removals below.
    const RecordScan scan = ScanRecords();
    if (scan.damaged > 0) {
        StoreLog().Warning("{} result records cannot be read: no original is let go", scan.damaged);
        return dropped;
    }
    for (const FileSum& original : originals) {
        // The hash is used as a file name below, so its form is checked first. Being needed is
        // decided by the hash alone.
        if (!IsHash(original.hash) || scan.neededOriginals.contains(original.hash)) continue;
        if (std::find(dropped.begin(), dropped.end(), original) != dropped.end()) continue;
        // Claimed: a file nobody recorded may hold its result.
        struct stat claim {};
        const std::string claimName = Named(original.hash, cache_names::kClaim);
        if (::fstatat(held->folder.fd.Get(), claimName.c_str(), &claim, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (::unlinkat(held->folder.fd.Get(), original.hash.c_str(), 0) != 0) {
            // Already gone is no cause for a warning, but it is not reported either: the returned
            // list holds only what this call removed itself.
            if (errno != ENOENT) {
                const std::string shown = util::ShownPath(held->folder, original.hash);
                StoreLog().Warning("{}", util::Error::FromErrno("remove", shown, errno).Text());
            }
            continue;
        }
        dropped.push_back(original);
    }
    // One sync of the folder after all the removals, not one for each.
    if (!dropped.empty()) (void)util::sys::Fsync(held->folder.fd.Get(), held->folder.path);
    return dropped;
}

util::Error ContentStore::RememberResult(const FileSum& result, const FileSum& original, const std::string& path,
                                         std::string_view settings, std::string_view done) const {
    const util::Result<CacheFolder> results = cache_.OpenFolder(kResults);
    if (!results) return results.Error();
    const util::Result<CacheFolder> ofSize = util::OpenPrivateSubfolder(*results, cache_names::SizeFolder(result.size));
    if (!ofSize) return ofSize.Error();
    // Covers the read, the merge and the write, so two compressions that end in the same result
    // both stay in its record.
    const FolderLock lock(ofSize->fd.Get());
    ResultRecord record;
    std::string text;
    if (ReadRecord(*ofSize, RecordName(result), text) == RecordRead::Read) {
        // A record that cannot be read is written anew: it held no original
        // that anything could have used.
        if (util::Result<ResultRecord> read = ParseResultRecord(text, result)) record = std::move(read).Value();
    }
    auto& sources = record.sources;
    // Compressed here again: its acceptance here is over, it has an original again.
    std::erase_if(record.accepted, [&path](const Acceptance& acceptance) { return acceptance.path == path; });
    // The entry for this original is found or added, updated and then moved to the end. With A, B,
    // C recorded and B compressed again, the order becomes A, C, B, and Recall's fallback gives B.
    auto same = std::find_if(sources.begin(), sources.end(),
                             [&original](const Source& source) { return source.original == original; });
    if (same == sources.end()) {
        sources.push_back(Source{original, {}, std::string{settings}});
        // Taken anew, because push_back may have moved the elements and left the old iterator
        // invalid.
        same = std::prev(sources.end());
    }
    same->settings = std::string{settings};
    same->done = std::string{done};
    // Removed and added again, so that a path already known becomes the newest and is the last to
    // fall to the limit.
    std::erase(same->paths, path);
    same->paths.push_back(path);
    if (same->paths.size() > kMaxPathsPerOriginal) same->paths.erase(same->paths.begin());
    // The one just compressed goes last: it is the latest.
    std::rotate(same, std::next(same), sources.end());
    return PlaceCacheFile(cache_, *ofSize, RecordName(result), ResultRecordText(result, record));
}

// Where the result was recorded, not where it is now: no file is looked at. A path can occur more
// than once, for instance under two originals. A missing and an untrusted record both give an
// empty list.
std::vector<std::string> ContentStore::ResultPaths(const FileSum& result) const {
    const std::optional<CacheFolder> ofSize = OpenResultsOfSize(cache_, result.size);
    if (!ofSize) return {};
    std::string text;
    if (ReadRecord(*ofSize, RecordName(result), text) != RecordRead::Read) return {};
    const util::Result<ResultRecord> record = ParseResultRecord(text, result);
    if (!record) return {};
    std::vector<std::string> paths;
    for (const auto& source : record->sources) paths.insert(paths.end(), source.paths.begin(), source.paths.end());
    for (const auto& acceptance : record->accepted) paths.push_back(acceptance.path);
    return paths;
}

util::Result<std::string> ContentStore::KeepOriginal(int fd, const FileSum& sum, const std::string& shownPath) const {
    const util::Result<CacheFolder> originals = cache_.OpenFolder(kOriginals);
    if (!originals) return originals.Error();
    const std::string kept = util::ShownPath(*originals, sum.hash);
    struct stat there {};
    const bool present = ::fstatat(originals->fd.Get(), sum.hash.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    // A regular file of the right size under this name is taken as the original without hashing it
    // again, so keeping the same bytes twice costs one status call.
    if (present && S_ISREG(there.st_mode) && there.st_size == sum.size) return kept;

    // Made in the thread's own folder, where no other keeping waits on it,
    // and linked into originals/ whole.
    const util::Result<CacheFolder> own = cache_.OwnWorkFolder();
    if (!own) return own.Error();
    // The random part keeps two attempts at the same original from meeting on one name.
    const std::string temporary = cache_names::Temporary(sum.hash, RandomName());
    const util::Result<util::Fd> copy =
        util::sys::OpenAt(own->fd.Get(), temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, kept);
    if (!copy) return copy.Error();
    // From here on each failure must go through this, or the temporary stays behind in the work
    // folder.
    const auto discard = [&own, &temporary](util::Error error) {
        ::unlinkat(own->fd.Get(), temporary.c_str(), 0);
        return error;
    };
    // What is kept must be the bytes that were summed: the file may have
    // changed since. Summed as they are written, so that they are read once.
    const util::Result<FileSum> copied = CopyAndSum(fd, copy->Get(), shownPath, kept);
    if (!copied) return discard(copied.Error());
    if (*copied != sum) return discard(util::Error(shownPath + ": changed while it was kept"));
    // Synced before the name appears in originals/, so that after a crash the name does not lead
    // to bytes that never reached the disk.
    if (util::Error error = util::sys::Fsync(copy->Get(), kept)) return discard(error);
    // Here present means that something of the wrong size or kind has the name. A link would fail
    // with file_exists, while a rename replaces the file in one step. Both need the two folders on
    // one file system. The unlink that follows removes the linked file's second name; after a
    // rename it finds nothing, and its result is ignored.
    if (present) {
        // Not the original its name says (cut short, say): the true bytes take its place.
        if (util::Error error = util::sys::RenameAt(own->fd.Get(), temporary, originals->fd.Get(), sum.hash, kept)) {
            return discard(error);
        }
    } else if (util::Error linked = util::sys::LinkAt(own->fd.Get(), temporary, originals->fd.Get(), sum.hash, kept);
               linked && linked.Code() != std::errc::file_exists) {
        // Linked, never renamed: another velk that kept the same original
        // meanwhile keeps its file.
        return discard(std::move(linked));
    }
    ::unlinkat(own->fd.Get(), temporary.c_str(), 0);
    (void)util::sys::Fsync(originals->fd.Get(), originals->path);
    return kept;
}

// The claim is an empty marker beside the original, and its presence is all that counts:
// DropUnneededOriginals passes over an original that has one, even when no record names it.
util::Error ContentStore::ClaimOriginal(const FileSum& original) const {
    const util::Result<CacheFolder> originals = cache_.OpenFolder(kOriginals);
    if (!originals) return originals.Error();
    const std::string name = Named(original.hash, cache_names::kClaim);
    struct stat there {};
    // Claiming again is a success and changes nothing.
    if (::fstatat(originals->fd.Get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)) {
        return util::Error();
    }
    const util::Result<util::Fd> marker = util::CreateFreshPrivateFile(*originals, name);
    if (!marker) return marker.Error();
    if (util::Error error = util::sys::Fsync(marker->Get(), util::ShownPath(*originals, name))) return error;
    (void)util::sys::Fsync(originals->fd.Get(), originals->path);
    return util::Error();
}

// Looks at the kind and size of the file, not at its bytes. The path holds only for the moment:
// without a lock from LockOriginals the original can be removed right after.
util::Result<std::string> ContentStore::OriginalPath(const FileSum& original) const {
    const util::Result<CacheFolder> originals = cache_.OpenFolder(kOriginals);
    if (!originals) return originals.Error();
    const std::string kept = util::ShownPath(*originals, original.hash);
    struct stat there {};
    // The form of the hash is checked first, so other text never reaches the file system as a
    // name.
    if (!IsHash(original.hash) ||
        ::fstatat(originals->fd.Get(), original.hash.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        return util::Error(fmt::format("the original {} is not in the cache", original.hash));
    }
    if (!S_ISREG(there.st_mode) || there.st_size != original.size) {
        return util::Error(fmt::format("{}: not the original it should be", kept));
    }
    return kept;
}

namespace {

// The settings a verdict was made under: the latest in "settings", the
// earlier ones (other profiles) in "otherSettings". Empty for a verdict
// that is not of this original or cannot be read.
std::vector<std::string> VerdictSettings(const CacheFolder& verdicts, const FileSum& original) {
    std::string text;
    // Missing and damaged are treated alike, unlike for results: losing a verdict costs only
    // another run of the tools, never an original.
    if (ReadRecord(verdicts, RecordName(original), text) != RecordRead::Read) return {};
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    // The test for an object must come first, since value() throws on any other type; it also
    // catches text that did not parse.
    if (!value.is_object() || value.value("version", 0) != kRecordVersion ||
        SumFromJson(value.value("original", nlohmann::json())) != original) {
        return {};
    }
    std::vector<std::string> settings;
    if (const auto latest = value.find("settings"); latest != value.end() && latest->is_string()) {
        settings.push_back(latest->get<std::string>());
    }
    if (const auto others = value.find("otherSettings"); others != value.end() && others->is_array()) {
        for (const auto& other : *others) {
            // An entry of another type is skipped and the rest is still used.
            if (other.is_string()) settings.push_back(other.get<std::string>());
        }
    }
    return settings;
}

}  // namespace

// Every failure answers false, so in doubt the image is compressed again. The settings must match
// as exact text.
bool ContentStore::KnownNotSmaller(const FileSum& original, std::string_view settings) const {
    const util::Result<CacheFolder> verdicts = cache_.OpenFolder(kVerdicts);
    if (!verdicts) return false;
    const std::vector<std::string> known = VerdictSettings(*verdicts, original);
    return std::find(known.begin(), known.end(), settings) != known.end();
}

util::Error ContentStore::RememberNotSmaller(const FileSum& original, std::string_view settings) const {
    const util::Result<CacheFolder> verdicts = cache_.OpenFolder(kVerdicts);
    if (!verdicts) return verdicts.Error();
    // A read-change-write: two compressions of one original under different
    // settings both stay known.
    const FolderLock lock(verdicts->fd.Get());
    nlohmann::json others = nlohmann::json::array();
    for (const std::string& known : VerdictSettings(*verdicts, original)) {
        // The list comes latest first, so the limit of eight drops the oldest. With A as the
        // latest and B, C as the others, remembering C writes C as the latest and A, B as the
        // others. A verdict that could not be read starts again with these settings alone.
        if (known != settings && others.size() < 8) others.push_back(known);
    }
    nlohmann::json value{
        {"version", kRecordVersion}, {"original", SumJson(original)}, {"settings", std::string{settings}}};
    if (!others.empty()) value["otherSettings"] = std::move(others);
    return ReplaceCacheFile(*verdicts, RecordName(original), value.dump() + "\n");
}

util::Error ContentStore::Ready() const {
    // Tries the two folders a finished compression writes to. Verdicts and thumbnails are left
    // out: without them the cache can still keep an original and its result.
    for (const std::string_view kind : {kOriginals, kResults}) {
        if (const util::Result<CacheFolder> folder = cache_.OpenFolder(kind); !folder) return folder.Error();
    }
    return util::Error();
}

// Only forms the path; the thumbnail itself may not exist yet.
util::Result<std::string> ContentStore::ThumbnailPath(const FileSum& source, std::uint32_t box) const {
    const util::Result<CacheFolder> thumbnails = cache_.OpenFolder(kThumbnails);
    if (!thumbnails) return thumbnails.Error();
    return util::ShownPath(*thumbnails, cache_names::ThumbnailName(source.hash, box));
}

util::Error ContentStore::KeepThumbnail(const FileSum& source, std::uint32_t box, std::string_view png) const {
    const util::Result<CacheFolder> thumbnails = cache_.OpenFolder(kThumbnails);
    if (!thumbnails) return thumbnails.Error();
    // The name comes from the hash of the source's bytes and the box, so an image that was edited
    // gets a new thumbnail instead of the old one.
    return ReplaceCacheFile(*thumbnails, cache_names::ThumbnailName(source.hash, box), png);
}

}  // namespace task
