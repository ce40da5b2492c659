/*
 * Copies bytes between descriptors that are already open, and creates a folder path one component
 * at a time. The copy has two stages, the kernel's own call and then a read and write loop, joined
 * by the descriptors' offsets. The first step that fails ends the work with an Error, and whatever
 * was copied or created until then stays.
 */
#include "app/util/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "app/util/fd.hpp"
#include "app/util/sys.hpp"

namespace util {

Error CopyContents(int from, int to, const std::string& source, const std::string& destination) {
    if (const int injected = sys::InjectedErrno(sys::Call::Write, destination)) {
        return Error::FromErrno("write", destination, injected);
    }
    // The kernel copies without a round trip through our memory where it can.
    for (;;) {
        // Null offsets make the call advance both descriptors' own positions, so the buffer loop
        // below resumes exactly where this one stopped.
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0) return Error();
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return Error::FromErrno("copy", source, errno);
    }
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return Error();
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::FromErrno("read", source, errno);
        }
        if (!WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return Error::FromErrno("write", destination, errno);
        }
    }
}

Error MakeFolderChain(const std::string& folder, mode_t mode) {
    std::string partial;
    std::size_t start = 0;
    // For "/a/b" the ends found are 0, 2 and 4: the empty prefix is skipped, then "/a" and "/a/b"
    // are made.
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        partial = folder.substr(0, end);
        start = end + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
        const int err = errno;
        struct stat info {};
        // A component that exists as a folder is fine whatever mkdir said.
        if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return Error::FromErrno("mkdir", partial, err);
    }
    // EEXIST also comes from a plain file, so this check is what proves the result is a folder; an
    // empty path fails here with ENOENT.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return Error::FromErrno("mkdir", folder, errno);
    if (!S_ISDIR(info.st_mode)) return Error::FromErrno("mkdir", folder, ENOTDIR);
    return Error();
}

}  // namespace util
