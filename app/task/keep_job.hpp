#pragma once
// The user keeps a compressed image as it is: its bytes are remembered as an
// accepted result (never compressed again) and its original is let go when
// nothing else needs it, as after a restore. Only for a compressed file still
// holding our result; a refusal changes nothing. Holds the image's lock for
// its whole run, blocks on the file system.
#include "app/task/file_replace.hpp"
#include "app/task/image_model.hpp"
#include "app/util/error.hpp"

namespace task {

class KeepJob {
public:
    explicit KeepJob(TaskImage& image) : image_(image) {}

    // The whole acceptance, under the image's lock. Released: where the
    // original that is no longer needed goes (else it goes at once).
    [[nodiscard]] util::Error Run(Released* released) VELK_EXCLUDES(image_.mutex_);

private:
    // Whether the file at where holds our result, byte for byte.
    [[nodiscard]] util::Error holdsResult(const FileLocation& where) const VELK_REQUIRES(image_.mutex_);

    TaskImage& image_;
};

}  // namespace task
