/*
 * Compares an image's record with the file now at its path and rewrites the record when they
 * differ. Examine goes from the cheap test to the dear one: file identity, then size, then hash.
 * Its helpers then turn the image into an original, a result, or a result without its original,
 * changing its fields directly, so the caller's lock must span the whole call.
 */
#include "app/task/file_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "app/task/compression_job.hpp"
#include "app/util/fd.hpp"
#include "app/util/log.hpp"
#include "app/util/sys.hpp"

namespace task {
namespace {

const util::Logger& FollowLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

}  // namespace

FileLook FileFollow::Examine(TaskImage& image, const Cache& cache, bool waitForOthers) {
    using Kind = FileLook::Kind;
    const std::string& path = image.Path;
    std::optional<util::Result<util::Fd>> held;
    if (waitForOthers) {
        // Lives until the function returns, so it covers the hashing and the record's update too.
        // A failure to locate or lock is not reported: the look goes on.
        if (util::Result<FileLocation> where = image.locate()) held.emplace(OpenLocked(*where, path));
    }
    struct stat status {};
    const int looked =
        image.registered_.kind == PathKind::File ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status);
    // Gone, or no longer a plain file: left for a compression or a restore to refuse.
    if (looked != 0 || !S_ISREG(status.st_mode)) return {};
    const FileIdentity now = IdentityOf(status);
    // Equal device, inode, size and modification time spare the reading. The cache is still asked
    // when waiting, since a result can be accepted without its file changing.
    if (image.known_ == now) return {Kind::Same, waitForOthers && keptCompressedElsewhere(image, cache)};
    const bool firstLook = !image.known_;
    image.known_ = now;
    const auto size = static_cast<std::int64_t>(status.st_size);
    // Seen for the first time at the size it was included with, an original
    // is the file that was included.
    const bool asIncluded = firstLook && size == image.OriginalSize.load();
    // No result of ours has this size: an original, no hashing needed.
    if (!image.IsCompressed() && !cache.MayBeResult(size)) {
        // Included at 5000 bytes and first seen at 5000, nothing changes; first seen at 4200, it
        // is a new original and OriginalSize becomes 4200.
        return asIncluded ? FileLook{} : FileLook{Kind::NewOriginal, becomeOriginal(image, size)};
    }
    // Without O_NONBLOCK, a pipe put at the path since the stat could block the open while the
    // image is locked.
    const int flags = O_RDONLY | O_NONBLOCK | (image.registered_.kind == PathKind::File ? O_NOFOLLOW : 0);
    const util::Result<util::Fd> file = util::sys::Open(path, flags);
    if (!file) return {};
    const util::Result<FileSum> sum = SumOpenFile(file->Get(), path);
    if (!sum) return {};
    if (image.IsCompressed() && *sum == image.backup_.result) {
        return {Kind::Same, waitForOthers && keptCompressedElsewhere(image, cache)};
    }
    if (compressedElsewhere(image, cache, *sum)) return {Kind::Followed, true};
    if (image.IsCompressed()) {
        const bool restored = *sum == image.backup_.original;
        FollowLog().Info("{}: {} elsewhere", path, restored ? "restored" : "changed");
        return {restored ? Kind::OriginalBack : Kind::NewOriginal, becomeOriginal(image, size)};
    }
    // Hashed only because a result may have this size; it was not taken for one, so it is still
    // the included file.
    if (asIncluded) return {};
    return {Kind::NewOriginal, becomeOriginal(image, size)};
}

bool FileFollow::becomeOriginal(TaskImage& image, std::int64_t size) {
    // Worked out before the stores below overwrite what it compares. An untried 5000-byte original
    // replaced by another of 5000 bytes gives false, though Examine still reports NewOriginal.
    const bool changed = image.IsCompressed() || image.OriginalSize.load() != size || image.LastOutcome().has_value();
    image.isCompressed_.store(false);
    image.originalLetGo_.store(false);
    image.backup_.path.clear();
    image.noteFacts({});
    image.CompressedSize.store(0);
    image.OriginalSize.store(size);
    image.lastReason_.store(FailureReason::None);
    image.last_.store(TaskImage::Encode(std::nullopt));
    return changed;
}

bool FileFollow::compressedElsewhere(TaskImage& image, const Cache& cache, const FileSum& sum) {
    const ResultRecall recalled = cache.Recall(sum, image.Path);
    // Unset means no result to follow, an empty string a result without an original to show,
    // otherwise what Reclaim gave for its original.
    std::optional<std::string> kept;
    if (recalled.kind == ResultRecall::Kind::Accepted) {
        kept.emplace();  // kept compressed elsewhere: no original to show
    } else if (recalled.kind == ResultRecall::Kind::Result) {
        // Known at this path, as an include would note it: its original
        // stays while this file may need it.
        if (util::Result<std::string> original = cache.Reclaim(sum, recalled.original, image.Path)) {
            kept = std::move(original).Value();
        }
    }
    if (!kept) return false;
    FollowLog().Info("{}: compressed elsewhere", image.Path);
    image.becomeResult(&cache, std::move(*kept), recalled.original, sum);
    if (!recalled.settings.empty()) {
        image.noteFacts({std::string(img::ProfileName(img::SettingsOfKey(recalled.settings).profile)), recalled.done});
    }
    image.OriginalSize.store(recalled.original.size);
    image.lastReason_.store(FailureReason::None);
    image.last_.store(TaskImage::Encode(Outcome::Compressed));
    return true;
}

bool FileFollow::keptCompressedElsewhere(TaskImage& image, const Cache& cache) {
    if (!image.IsCompressed() || image.OriginalLetGo()) return false;
    // Looked up by the recorded sum without reading the file: Examine calls this only after
    // identity or hash matched.
    if (cache.Recall(image.backup_.result, image.Path).kind != ResultRecall::Kind::Accepted) return false;
    FollowLog().Info("{}: kept compressed elsewhere", image.Path);
    image.backup_.path.clear();
    image.originalLetGo_.store(true);
    return true;
}

}  // namespace task
