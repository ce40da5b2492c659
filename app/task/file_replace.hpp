#pragma once
// Replacing a user's image without ever leaving it half written: the new
// content is made in a hidden temporary file beside the image and renamed over
// it in one step, with the image's permission bits and modification time.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "app/util/error.hpp"

namespace task {

// The file a path names, symbolic links resolved, so that replacing it keeps
// the user's links as they are; the path itself when it cannot be resolved.
std::string ResolvedFile(const std::string& path);

// A temporary file beside a target: ".velk-<random>.tmp" (no image extension,
// so a folder search never takes it for an image), removed on destruction
// unless it was committed over the target.
class SiblingTempFile {
public:
    struct Made;
    // Creates it holding a copy of source's bytes.
    static Made CopyOf(const std::string& target, const std::string& source);

    SiblingTempFile(SiblingTempFile&& other) noexcept;
    SiblingTempFile& operator=(SiblingTempFile&&) = delete;
    SiblingTempFile(const SiblingTempFile&) = delete;
    ~SiblingTempFile();

    const std::string& Path() const { return path_; }
    // Gives it the target's permission bits and times, flushes it to disk and
    // renames it over the target.
    [[nodiscard]] util::Error CommitOver(const std::string& target);

private:
    explicit SiblingTempFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
    bool committed_ = false;
};

struct SiblingTempFile::Made {
    std::optional<SiblingTempFile> file;
    util::Error error;
};

// Flushes a file's data to disk; the backup must be safe before the image changes.
[[nodiscard]] util::Error SyncFile(int fd, const std::string& name);

}  // namespace task
