/*
 * Runs a thread that waits for either the destructor's signal or the deadline, and shuts the
 * socket down only in the second case.
 */
#include "tests/support/socket_deadline.hpp"

#include <sys/socket.h>

namespace testing_support {

SocketDeadline::SocketDeadline(int socket, std::chrono::milliseconds deadline) {
    watcher_ = std::thread([this, socket, deadline] {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, deadline, [this] { return done_; })) return;
        expired_ = true;
        ::shutdown(socket, SHUT_RDWR);
    });
}

SocketDeadline::~SocketDeadline() {
    {
        const std::scoped_lock lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    // The thread uses the members, so it must end before they go.
    watcher_.join();
}

bool SocketDeadline::Expired() const {
    const std::scoped_lock lock(mutex_);
    return expired_;
}

}  // namespace testing_support
