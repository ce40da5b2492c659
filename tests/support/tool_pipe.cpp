#include "tests/support/tool_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testing_support {

ToolPipe::ToolPipe() : path_(dir_ / "pipe") {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_ + " failed");
    // Read and write at once: Linux opens a FIFO so without waiting for the
    // other side. Not inherited: a child holding it would hide end-of-file.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path_ + " failed");
}

ToolPipe::~ToolPipe() { ::close(fd_); }

// Opened for reading and writing, so that a tool that runs on after the test
// has gone never waits for a reader.
std::string ToolPipe::Tell(const std::string& words) const { return "echo " + words + " 1<> '" + path_ + "'"; }

std::string ToolPipe::Await() const { return "timeout 60 head -n 1 '" + path_ + "' > /dev/null"; }

std::optional<std::string> ToolPipe::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        // Past the deadline, one look at what the pipe holds already.
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     deadline - std::chrono::steady_clock::now()));
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) throw std::runtime_error("poll " + path_ + " failed");
        if (polled == 0 && left.count() == 0) return std::nullopt;
        if (polled <= 0) continue;
        char chunk[256];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

void ToolPipe::Send() {
    if (::write(fd_, "\n", 1) != 1) throw std::runtime_error("write " + path_ + " failed");
}

}  // namespace testing_support
