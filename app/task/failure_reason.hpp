#pragma once
// Why a compression left an image as it was, as one value that travels from
// the compression to the edges (image records, events, the command's lines,
// the log); only the edges turn it into words, with ReasonCode and
// ReasonMessage. Plain values, no state.
#include <cstdint>
#include <string_view>

#include "app/util/error.hpp"

namespace task {

enum class FailureReason : std::uint8_t {
    None,
    // The file itself: compressing it again ends the same way until the file
    // changes (the page offers no new try for these).
    NotAnImage,
    Empty,
    Damaged,
    ReadOnly,
    OwnedByAnotherAccount,
    OwnedByAnotherGroup,
    // Where the file lies and who may read it: the user may change that.
    Unreadable,
    Missing,
    Replaced,
    FolderNotWritable,
    ChangedWhileCompressing,
    // The outcome of a run of the tools.
    NotSmaller,
    ToolFailed,
    ToolTimedOut,
    // The service's own state.
    RecordDamaged,
    CacheUnusable,
    NoSpace,
    Stopped,
    NoThread,
};

// The stable code, lower-case words with hyphens: "not-an-image", "read-only",
// "owned-by-another-account", ...; "" for None.
std::string_view ReasonCode(FailureReason reason);
// One line for a person: "not a PNG or JPEG image", "read-only", ...
std::string_view ReasonMessage(FailureReason reason);

// The reason a system error of a step on the user's file gives: a file gone,
// one that may not be read, a full disk; otherwise fallback.
FailureReason ReasonOfFileError(const util::Error& error, FailureReason fallback);

}  // namespace task
