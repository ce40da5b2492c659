/*
 * Reads a whole file into memory block by block, and replaces a file by way of a temporary one in
 * the same folder. ReplaceFile writes the content, sets the mode, closes and only then renames, so
 * a failure before the rename leaves the old file as it was, and TemporaryFile clears up on those
 * early returns.
 */
#include "tools/pngquant-mod/file_io.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "tools/pngquant-mod/limits.hpp"

namespace pngquant_mod {

namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

Failure readFailure(const std::string& path, int errnum) {
    return Failure{kReadError, fmt::format("cannot open {} for reading: {}", path, util::SystemMessage(errnum))};
}

Failure writeFailure(const std::string& path, int errnum) {
    return Failure{kCannotWrite, fmt::format("cannot write {}: {}", path, util::SystemMessage(errnum))};
}

mode_t modeForNewFile() {
    // umask can only be read by setting it; this program has one thread.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this gives 0644.
    return 0666 & ~mask;
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    // A copy would unlink the same path a second time.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    // An empty path tells the destructor that there is nothing to remove.
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace

bool PathExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Result<std::vector<std::uint8_t>> ReadInput(const std::string& path) {
    const util::Fd file = util::OpenFile(path.c_str(), O_RDONLY);
    if (!file.Valid()) return readFailure(path, errno);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) return readFailure(path, errno);
    // A folder can be opened read-only without an error, so it is refused here.
    if (S_ISDIR(info.st_mode)) return readFailure(path, EISDIR);

    std::vector<std::uint8_t> bytes;
    for (;;) {
        const std::size_t had = bytes.size();
        if (had > kMaxInputBytes) {
            return Failure{kReadError, fmt::format("cannot read {}: larger than {} bytes", path, kMaxInputBytes)};
        }
        // Grows by a full block to read into; the resize after the read cuts off what was not
        // filled.
        bytes.resize(had + kReadBlock);
        const ssize_t got =
            util::ReadAt(file.Get(), std::span<char>(reinterpret_cast<char*>(bytes.data() + had), kReadBlock),
                         static_cast<off_t>(had));
        if (got < 0) return readFailure(path, errno);
        bytes.resize(had + static_cast<std::size_t>(got));
        // A short block is taken as the end. A file of exactly one block fills the first read, and
        // a second one that gets 0 bytes ends the loop.
        if (static_cast<std::size_t>(got) < kReadBlock) break;
    }
    return bytes;
}

Failure ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    struct stat existing {};
    // The mask drops the file type from st_mode and keeps the permission, set-ID and sticky bits.
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : modeForNewFile();

    const std::filesystem::path target(path);
    // The temporary file must share the target's folder because rename cannot cross file systems.
    // For out.png the pattern is ./.out.png.XXXXXX.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // Hidden, and not ending in .png, so that a folder walk meanwhile passes it by.
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // Writes the chosen name over the X's in pattern, so pattern is the real path from here on.
    util::Fd file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.Valid()) return writeFailure(path, errno);
    TemporaryFile temporary(pattern);

    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!util::WriteAll(file.Get(), content)) return writeFailure(path, errno);
    // mkostemp creates the file with mode 0600, which the output would otherwise keep.
    if (::fchmod(file.Get(), mode) != 0) return writeFailure(path, errno);
    // close can report a write error that came late, so its result is checked before the rename.
    // Release keeps file from closing the descriptor again.
    if (::close(file.Release()) != 0) return writeFailure(path, errno);
    if (::rename(temporary.Path().c_str(), path.c_str()) != 0) return writeFailure(path, errno);
    temporary.Keep();
    return {};
}

}  // namespace pngquant_mod
