#pragma once
// Replacing a user's image without ever leaving it half written: the new
// content is made in a hidden temporary file beside the image and renamed over
// it in one step, with the image's owner, permission bits and modification
// time. Every step works relative to the image's folder, opened once, so that
// a folder or file swapped for a symbolic link meanwhile cannot redirect a
// write elsewhere. Nothing here locks; everything blocks on the file system.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/fd.hpp"
#include "app/util/result.hpp"

namespace task {

// What tells one state of a file from another: which file it is and what
// it holds as far as its status shows.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& status);

// The folder that holds a file, opened, and the file's name in it.
struct FileLocation {
    util::Fd folder;
    std::string folderPath;
    std::string name;

    // folderPath/name, for the tools, which take paths.
    std::string Path() const;
};

// Where the file that path names lies: its symbolic links resolved, so that
// replacing it keeps the user's links as they are.
util::Result<FileLocation> LocateFile(const std::string& path);

// Whether a file we made could be given another file's owner and group:
// only root gives a file away, and an account only groups it is in.
enum class Ownership { Kept, AccountNotKept, GroupNotKept };

// A temporary file beside a target: ".velk-<our pid>-<random>.tmp" (no image
// extension, so a folder search never takes it for an image, and the process
// id tells a left-over of a process that has ended from one in use). Removed
// on destruction unless it was committed over the target.
class SiblingTempFile {
public:
    // Creates it, empty, in the target's folder.
    static util::Result<SiblingTempFile> CreateIn(const FileLocation& where);
    // Opens name in where's folder, a private one of ours, emptied (made
    // when missing): a working file that stays for the next use, emptied
    // again at the end of this one, rather than removed.
    static util::Result<SiblingTempFile> Reuse(const FileLocation& where, const std::string& name);

    SiblingTempFile(SiblingTempFile&& other) noexcept;
    SiblingTempFile& operator=(SiblingTempFile&&) = delete;
    SiblingTempFile(const SiblingTempFile&) = delete;
    ~SiblingTempFile();

    // Where the tools find it.
    const std::string& Path() const { return path_; }
    const std::string& Name() const { return name_; }
    // Fills it with every byte of from, read from its start.
    [[nodiscard]] util::Error CopyFrom(int from, const std::string& sourceName);
    // Removes the files a tool that failed or was killed may have left
    // beside it, named after it (".<name>.XXXXXX", "<name>.tmpNNN").
    void RemoveToolLeftovers() const;
    // Opens it anew (the tools may have put a file of their own in its
    // place). Only where nobody else may write: the cache's work folder.
    util::Result<util::Fd> Open() const;
    // Gives it the owner and group of like, through the descriptor it was
    // created with, and tells whether that could be done.
    Ownership TakeOwnerOf(const struct stat& like);
    // Gives it, through the descriptor it was created with, the owner,
    // permission bits and times of like, flushes it to disk and renames it
    // over the target, once the name is seen to be still ours. An owner or
    // group it cannot be given is refused (EPERM): the target keeps its own.
    [[nodiscard]] util::Error CommitOver(const FileLocation& target, const struct stat& like);

private:
    SiblingTempFile(util::Fd folder, std::string name, std::string path, util::Fd file)
        : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)), file_(std::move(file)) {}
    util::Fd folder_;  // our own duplicate, for removing it
    std::string name_;
    std::string path_;
    util::Fd file_;
    bool committed_ = false;
    bool reused_ = false;
    struct stat folderStatus_ {};  // its folder's, whose turn its creation and rename take
};

// ".velk-<our pid>-<random>": a name no other process or use can have, for a
// working copy or a folder of them.
std::string WorkingCopyStem();

// A name of one of our temporary files, or of a file a tool made from one.
bool IsWorkingCopyName(std::string_view name);
// Such a name whose process no longer runs: nobody will ever use it again.
bool IsStaleWorkingCopy(std::string_view name);

}  // namespace task
