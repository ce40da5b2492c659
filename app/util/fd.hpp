#pragma once
// A move-only owner of a file descriptor, and the EINTR-safe loops around the
// calls that every file operation of the service needs.
#include <sys/types.h>
#include <unistd.h>

#include <span>
#include <string_view>
#include <utility>

namespace util {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// open(2), retried on EINTR; returns an invalid Fd and leaves errno set on failure.
Fd OpenFile(const char* path, int flags, mode_t mode = 0);

// Writes every byte; false (errno set) when the system refuses or stores fewer.
bool WriteAll(int fd, std::string_view bytes);

// Reads up to buffer.size() bytes at offset; the count read, or -1 with errno.
ssize_t ReadAt(int fd, std::span<char> buffer, off_t offset);

}  // namespace util
