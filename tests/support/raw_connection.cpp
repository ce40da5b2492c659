/*
 * Talks to a loopback server over a blocking socket, with poll in front of each recv so that a
 * read does not wait past its deadline. The read methods turn their time allowance into one fixed
 * end point and pass it to readOnce, so a slow, piecemeal reply does not extend it. readOnce
 * returns 0 both for an ended connection and for a passed deadline; ReadToEnd hands on which it
 * was, the others just return what they have.
 */
#include "tests/support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace testing_support {

namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

RawConnection::RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!socket_.Valid()) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("connect");
}

void RawConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and by default end the whole test process.
        const ssize_t sent = ::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            Fail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void RawConnection::SetReceiveBuffer(int bytes) {
    if (::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) Fail("setsockopt");
}

std::size_t RawConnection::readOnce(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline,
                                    ReadEnd* end) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{socket_.Get(), POLLIN, 0};
        // poll takes a negative timeout as no limit, so the time left is held at 0 or above; at 0
        // it still reports data that is already there.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) Fail("poll");
        if (polled == 0) {
            *end = ReadEnd::TimedOut;
            return 0;
        }
        const ssize_t got = ::recv(socket_.Get(), into, size, 0);
        if (got > 0) return static_cast<std::size_t>(got);
        // From here got is 0 or an error: 0 is an orderly close, and any error but an interruption
        // counts as Reset.
        if (got < 0 && errno == EINTR) continue;
        *end = got == 0 ? ReadEnd::Closed : ReadEnd::Reset;
        return 0;
    }
}

std::string RawConnection::ReadExactly(std::size_t count, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string read(count, '\0');
    std::size_t have = 0;
    ReadEnd end{};
    while (have < count) {
        const std::size_t got = readOnce(read.data() + have, count - have, until, &end);
        if (got == 0) break;
        have += got;
    }
    // Cuts off the zero bytes that nothing was read into: 10 asked for and 4 received gives a
    // string of 4.
    read.resize(have);
    return read;
}

std::string RawConnection::ReadThrough(std::string_view delimiter, std::chrono::milliseconds deadline) {
    // A byte at a time, so that nothing after the delimiter is taken from the
    // socket.
    const auto until = std::chrono::steady_clock::now() + deadline;
    // An empty delimiter matches the empty string at once, so nothing is read then.
    std::string read;
    ReadEnd end{};
    char byte = 0;
    while (!read.ends_with(delimiter) && readOnce(&byte, 1, until, &end) == 1) read += byte;
    return read;
}

std::string RawConnection::ReadSome(std::chrono::milliseconds deadline) {
    std::array<char, 4096> chunk{};
    ReadEnd end{};
    const std::size_t got = readOnce(chunk.data(), chunk.size(), std::chrono::steady_clock::now() + deadline, &end);
    return {chunk.data(), got};
}

ReadToEndResult RawConnection::ReadToEnd(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    ReadToEndResult result;
    std::array<char, 4096> chunk{};
    for (;;) {
        const std::size_t got = readOnce(chunk.data(), chunk.size(), until, &result.end);
        if (got == 0) return result;
        result.received.append(chunk.data(), got);
    }
}

}  // namespace testing_support
