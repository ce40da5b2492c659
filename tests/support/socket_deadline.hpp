#pragma once
// A deadline for blocking reads and writes on a socket: Asio's blocking calls
// wait for ever whatever the socket's own timeouts say, so past the deadline
// the socket is shut down, which ends any call blocked on it with an error.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

class SocketDeadline {
public:
    SocketDeadline(int socket, std::chrono::milliseconds deadline);
    // Ends the watch; the socket stays as it is if the deadline has not passed.
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    bool Expired() const;

private:
    mutable std::mutex mutex_;  // guards done_ and expired_
    std::condition_variable changed_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watcher_;
};

}  // namespace testing_support
