/*
 * Puts a failure reason into words and derives one from a failed file step. Two switches over the
 * same enumerators give a stable code and a sentence for people; a third maps the errno inside an
 * error to a reason. Nothing here keeps state, and both texts are views of string literals, so
 * callers may hold them without copying.
 */
#include "app/task/failure_reason.hpp"

#include <cerrno>

namespace task {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a reason is added; ReasonMessage needs the same new case.
std::string_view ReasonCode(FailureReason reason) {
    switch (reason) {
        case FailureReason::None: return "";
        case FailureReason::NotAnImage: return "not-an-image";
        case FailureReason::Empty: return "empty";
        case FailureReason::Damaged: return "damaged";
        case FailureReason::ReadOnly: return "read-only";
        case FailureReason::OwnedByAnotherAccount: return "owned-by-another-account";
        case FailureReason::OwnedByAnotherGroup: return "owned-by-another-group";
        case FailureReason::Unreadable: return "unreadable";
        case FailureReason::Missing: return "missing";
        case FailureReason::Replaced: return "replaced";
        case FailureReason::FolderNotWritable: return "folder-not-writable";
        case FailureReason::ChangedWhileCompressing: return "changed-while-compressing";
        case FailureReason::NotSmaller: return "not-smaller";
        case FailureReason::ToolFailed: return "tool-failed";
        case FailureReason::ToolTimedOut: return "tool-timed-out";
        case FailureReason::RecordDamaged: return "record-damaged";
        case FailureReason::CacheUnusable: return "cache-unusable";
        case FailureReason::NoSpace: return "no-space";
        case FailureReason::Stopped: return "stopped";
        case FailureReason::NoThread: return "no-thread";
    }
    // Reached only by a value that is no enumerator, such as one cast from an integer; it then
    // reads like None.
    return "";
}

std::string_view ReasonMessage(FailureReason reason) {
    switch (reason) {
        case FailureReason::None: return "";
        case FailureReason::NotAnImage: return "not a PNG or JPEG image";
        case FailureReason::Empty: return "the file is empty";
        case FailureReason::Damaged: return "the image is damaged or incomplete";
        case FailureReason::ReadOnly: return "read-only";
        case FailureReason::OwnedByAnotherAccount: return "owned by another account";
        case FailureReason::OwnedByAnotherGroup: return "owned by a group velk cannot give a file to";
        case FailureReason::Unreadable: return "the file cannot be read";
        case FailureReason::Missing: return "the file is no longer there";
        case FailureReason::Replaced: return "the path names another file than the one that was added";
        case FailureReason::FolderNotWritable: return "its folder is not writable";
        case FailureReason::ChangedWhileCompressing: return "the file changed while it was being compressed";
        case FailureReason::NotSmaller: return "no smaller result; the original is kept";
        case FailureReason::ToolFailed: return "the tools could not make a valid smaller image";
        case FailureReason::ToolTimedOut: return "a tool ran too long and was stopped";
        case FailureReason::RecordDamaged: return "one of velk's results, but its record is damaged";
        case FailureReason::CacheUnusable: return "the cache folder cannot keep the original";
        case FailureReason::NoSpace: return "no space left on the disk";
        case FailureReason::Stopped: return "velk was stopping";
        case FailureReason::NoThread: return "velk could not start the compression";
    }
    return "";
}

// Compares the bare number without its category, so the error has to carry an errno value.
FailureReason ReasonOfFileError(const util::Error& error, FailureReason fallback) {
    switch (error.Code().value()) {
        case ENOENT:
        // A parent in the path that is no folder means the file cannot be there either.
        case ENOTDIR: return FailureReason::Missing;
        case EACCES:
        case EPERM:
        case EIO: return FailureReason::Unreadable;
        // A used-up quota counts as a full disk, even while the disk itself has room.
        case ENOSPC:
        case EDQUOT: return FailureReason::NoSpace;
        // Other numbers leave the choice to the caller: EROFS with FolderNotWritable as fallback
        // gives FolderNotWritable.
        default: return fallback;
    }
}

}  // namespace task
