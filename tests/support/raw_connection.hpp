#pragma once
// A plain blocking TCP connection to a server on loopback, for tests that
// send raw bytes and read exactly what comes back. Every read has a deadline;
// a read that runs past it says so instead of blocking the test.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/util/fd.hpp"

namespace testing_support {

// How reading ended: the server closed the connection, reset it, or the
// deadline passed first.
enum class ReadEnd { Closed, Reset, TimedOut };

struct ReadToEndResult {
    std::string received;
    ReadEnd end = ReadEnd::Closed;
};

class RawConnection {
public:
    // Connects to 127.0.0.1:port; throws std::system_error when it cannot.
    explicit RawConnection(int port);

    // All of bytes, or throws std::system_error.
    void Send(std::string_view bytes);
    // The kernel's receive buffer for this socket (SO_RCVBUF), set before the
    // server writes: a client that reads nothing holds up less of the reply.
    void SetReceiveBuffer(int bytes);
    // Exactly count bytes; fewer when the connection ends or the deadline
    // passes first.
    std::string ReadExactly(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Up to and including the first delimiter; what came when the connection
    // ends or the deadline passes first.
    std::string ReadThrough(std::string_view delimiter, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Whatever one read gives (at most 4 KiB); empty when the connection has
    // ended or the deadline passed.
    std::string ReadSome(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Everything until the server closes the connection.
    ReadToEndResult ReadToEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Closes the connection at once (unread data makes the server's next
    // write meet a reset).
    void Close() { socket_ = util::Fd(); }

private:
    // One read of at most size bytes into into, by the deadline: the bytes
    // read, 0 when the connection ended (end says how) or the time passed.
    std::size_t readOnce(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline, ReadEnd* end);

    util::Fd socket_;
};

}  // namespace testing_support
