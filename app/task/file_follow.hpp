#pragma once
// Makes an image's record follow its file when another velk (the command on
// the same cache) compressed, restored, kept compressed or replaced it: the
// record is read again from the file as it is now and from the cache's
// records, never the other way round. Runs under the image's lock, which the
// caller holds; hashes only a file that changed.
#include <cstdint>

#include "app/task/cache.hpp"
#include "app/task/image_model.hpp"

namespace task {

// What a look at the file found. Same: the file the record knows (or our
// result at its place, unchanged). Followed: another velk compressed it or
// kept it compressed. OriginalBack: our result was replaced by its own
// original (a restore elsewhere). NewOriginal: any other file, the owner's
// edit or a new picture at the path: an original nobody compressed yet.
struct FileLook {
    enum class Kind { Same, Followed, OriginalBack, NewOriginal };
    Kind kind = Kind::Same;
    bool listChanged = false;  // what the list shows of the image changed
};

// Its functions take the image rather than hold it, so that the lock the
// caller holds is the one the analysis checks.
class FileFollow {
public:
    // Whether the file is still the one the record knows, by its identity
    // and size, and by its hash when that changed: a result restored
    // elsewhere makes the image an original again (of the file's size), a
    // file compressed elsewhere a compressed image with its original (or
    // kept compressed, its original let go), any other file a new original.
    // True when the record changed. waitForOthers (for a change of its
    // result's record): first wait until no other velk is compressing or
    // restoring the file (which writes its record before it replaces the
    // file), and read the record again even when the file is unchanged: a
    // result kept compressed elsewhere ("velk forget") has its original let go.
    static bool LookAgain(TaskImage& image, const Cache& cache, bool waitForOthers) VELK_REQUIRES(image.mutex_) {
        return Examine(image, cache, waitForOthers).listChanged;
    }
    // The same look, and what it found.
    static FileLook Examine(TaskImage& image, const Cache& cache, bool waitForOthers) VELK_REQUIRES(image.mutex_);

private:
    // From here on the image is the original it holds, of this size; true
    // when that changed what the list shows.
    static bool becomeOriginal(TaskImage& image, std::int64_t size) VELK_REQUIRES(image.mutex_);
    // The file, looked at again, is one of our results (or kept compressed
    // elsewhere, when its original was let go): true when the list shows that.
    static bool compressedElsewhere(TaskImage& image, const Cache& cache, const FileSum& sum)
        VELK_REQUIRES(image.mutex_);
    // Still our result, and its record now says the user accepted it: from
    // here on its original is let go. True when that changed.
    static bool keptCompressedElsewhere(TaskImage& image, const Cache& cache) VELK_REQUIRES(image.mutex_);
};

// FileFollow::LookAgain, for a caller holding the image's lock.
inline bool LookAgain(TaskImage& image, const Cache& cache, bool waitForOthers = false) VELK_REQUIRES(image.Lock()) {
    return FileFollow::LookAgain(image, cache, waitForOthers);
}

// FileFollow::Examine, for a caller holding the image's lock.
inline FileLook Examine(TaskImage& image, const Cache& cache) VELK_REQUIRES(image.Lock()) {
    return FileFollow::Examine(image, cache, false);
}

}  // namespace task
