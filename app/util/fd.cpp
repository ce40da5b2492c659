/*
 * Wraps open, write and pread so that an interruption by a signal is retried, and callers see
 * either a finished result or a failure with its cause in errno.
 */
#include "app/util/fd.hpp"

#include "app/util/sys.hpp"

#include <fcntl.h>

#include <cerrno>

namespace util {

Fd OpenFile(const char* path, int flags, mode_t mode) {
    if (const int injected = sys::InjectedErrno(sys::Call::Open, path)) {
        errno = injected;
        return Fd();
    }
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return Fd();
    }
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return sets no errno and makes no progress; without this the loop could spin
        // forever.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

ssize_t ReadAt(int fd, std::span<char> buffer, off_t offset) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        const ssize_t got =
            ::pread(fd, buffer.data() + total, buffer.size() - total, offset + static_cast<off_t>(total));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the count so far is returned, so a result below the buffer's size means the
        // file ended, not that reading failed.
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

}  // namespace util
