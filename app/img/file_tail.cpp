/*
 * Compares what follows the end marker in a tool's result with what follows it in the original.
 * Sizes settle the cheap cases first; only then are the two tails read side by side in pieces,
 * stopping at the first difference. A failed stat or read gives its own error, apart from the one
 * for foreign bytes.
 */
#include "app/img/file_tail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/util/fd.hpp"

namespace img {
namespace {

constexpr std::size_t kComparedPieceBytes = 64 * 1024;

util::Error tailReadError(int errnum) { return util::Error("read: " + util::SystemMessage(errnum)); }

}  // namespace

util::Error CheckTrailingBytes(int originalFd, std::uint64_t originalEnd, int resultFd, std::uint64_t resultEnd,
                               std::string_view marker) {
    struct stat original {};
    struct stat result {};
    if (::fstat(originalFd, &original) != 0 || ::fstat(resultFd, &result) != 0) return tailReadError(errno);
    const auto resultSize = static_cast<std::uint64_t>(result.st_size);
    const auto originalSize = static_cast<std::uint64_t>(original.st_size);
    // Also keeps the unsigned subtraction below from wrapping when the end lies past the file's
    // size.
    if (resultSize <= resultEnd) return {};
    const std::uint64_t count = resultSize - resultEnd;
    util::Error foreign(fmt::format("{} bytes after {} that the original does not have", count, marker));
    // The first test guards the subtraction in the second. An original of 1000 bytes ending at 900
    // has a tail of 100, so a result tail of 150 fails unread.
    if (originalSize < originalEnd || originalSize - originalEnd < count) return foreign;
    std::vector<char> theirs(kComparedPieceBytes);
    std::vector<char> ours(kComparedPieceBytes);
    for (std::uint64_t done = 0; done < count;) {
        // The last piece may be short: a tail of 70000 bytes is compared as 65536 and then 4464.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kComparedPieceBytes, count - done));
        const ssize_t gotTheirs =
            util::ReadAt(originalFd, {theirs.data(), want}, static_cast<off_t>(originalEnd + done));
        if (gotTheirs < 0) return tailReadError(errno);
        const ssize_t gotOurs = util::ReadAt(resultFd, {ours.data(), want}, static_cast<off_t>(resultEnd + done));
        if (gotOurs < 0) return tailReadError(errno);
        // Either file shrinking under the check is a difference too.
        if (static_cast<std::size_t>(gotTheirs) != want || static_cast<std::size_t>(gotOurs) != want ||
            std::memcmp(theirs.data(), ours.data(), want) != 0) {
            return foreign;
        }
        done += want;
    }
    return {};
}

}  // namespace img
