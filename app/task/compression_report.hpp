#pragma once
// How the work on one image ended, as one typed report that travels from the
// compression (or the restore) to every listener: the image list, the events,
// the command's board and the log. Only those edges turn it into words.
// Plain values, no state.
#include <cstdint>

#include "app/task/failure_reason.hpp"
#include "app/util/error.hpp"

namespace task {

enum class Outcome : std::uint8_t {
    Compressed,         // replaced by a smaller result
    AlreadyCompressed,  // one of our results already (by its bytes): left as it is
    NotSmaller,         // the tools made nothing smaller: the original stays
    Failed,             // left as it was, for the reason given
    FileFailed,         // compressed, but the file is not at its path any more
    NotDone,            // a stop came first: left as it was
    Restored,           // its original is back
    NothingToRestore,   // no original kept for it: left as it was
};

// The file's size before the work and after it.
struct Sizes {
    std::int64_t before = 0;
    std::int64_t after = 0;
};

struct CompressionReport {
    Outcome outcome = Outcome::Failed;
    // Why it failed or stayed as it was: NotSmaller with NotSmaller; None
    // when it did what was asked.
    FailureReason reason = FailureReason::None;
    Sizes sizes = {};
    // What the step that failed said, for the log and the command's line.
    util::Error detail = {};

    // Whether the image is one of our results now.
    bool Succeeded() const { return outcome == Outcome::Compressed || outcome == Outcome::AlreadyCompressed; }
};

// A failure of a compression: why, and what the failing step said.
inline CompressionReport FailedBecause(FailureReason reason, util::Error detail) {
    return CompressionReport{Outcome::Failed, reason, {}, std::move(detail)};
}

}  // namespace task
