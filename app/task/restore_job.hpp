#pragma once
// Puts an image's kept original back over its result, and only over its
// result, stage by stage: refuse what is not ours to restore, fetch the kept
// original (its own bytes, or nothing), put it back by one rename with the
// file's owner and group, then let the cache forget the result at this path.
// A refusal or a failure before the rename changes nothing. Holds the image's
// lock for its whole run, blocks on the file system.
#include <sys/stat.h>

#include <optional>

#include "app/task/cache.hpp"
#include "app/task/file_replace.hpp"
#include "app/task/image_model.hpp"
#include "app/util/error.hpp"
#include "app/util/fd.hpp"

namespace task {

class RestoreJob {
public:
    // lookFirst: the file is looked at again first (LookAgain),
    // so that what another velk did to it meanwhile decides, and the result
    // is put aside in that cache (set_aside.hpp), as the service's restores,
    // which the page may take back, do.
    explicit RestoreJob(TaskImage& image, const Cache* lookFirst = nullptr) : image_(image), lookFirst_(lookFirst) {}

    // The whole restore, under the image's lock. Released: where the
    // original that is no longer needed goes (else it goes at once).
    [[nodiscard]] util::Error Run(Released* released) VELK_EXCLUDES(image_.mutex_);

private:
    // Compressed, its original kept, and the file still our result.
    [[nodiscard]] util::Error refuse() VELK_REQUIRES(image_.mutex_);
    // The kept original, opened and seen to be the original's own bytes.
    [[nodiscard]] util::Error fetch() VELK_REQUIRES(image_.mutex_);
    // A copy of the original beside the file, renamed over it.
    [[nodiscard]] util::Error putBack() VELK_REQUIRES(image_.mutex_);
    // Once the file is seen to hold the original, the record forgets the
    // result at this path and the original is let go.
    void forget(Released* released) VELK_REQUIRES(image_.mutex_);

    TaskImage& image_;
    const Cache* const lookFirst_;
    std::optional<FileLocation> where_;
    struct stat like_ {};
    util::Fd original_;
    util::Fd result_;  // the file as refuse() found it: our result
};

}  // namespace task
