// The service's threads do not grow with what its clients hold open: idle
// kept-alive HTTP connections and open WebSockets cost descriptors and
// memory, never a thread each; threads with nothing to do end, whatever the
// number of processors.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/fd.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// "Threads:" of /proc/PID/status; -1 when it cannot be read.
int ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

util::Fd ConnectTo(int port) {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return util::Fd();
    return fd;
}

// Sends the request and reads the start of the answer: its status line.
std::string Ask(const util::Fd& fd, const std::string& request) {
    if (::write(fd.Get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    pollfd readable{fd.Get(), POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) return {};
    char answer[4096] = {};
    const ssize_t got = ::read(fd.Get(), answer, sizeof answer - 1);
    if (got < 12) return {};
    return std::string(answer, 12);
}

std::string KeptAliveRequest() { return "GET /images HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string UpgradeRequest(int port) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
           std::to_string(port) + "\r\n\r\n";
}

TEST(Threads, StayBoundedWithManyKeptAliveConnectionsAndWebSockets) {
    testing_support::VelkService service;
    service.debug = true;  // a WebSocket's opening is a debug record
    service.Start();
    const pid_t pid = service.process->Pid();
    const int before = ThreadsOf(pid);
    ASSERT_GT(before, 0);

    std::vector<util::Fd> open;
    for (int i = 0; i < 200; ++i) {
        util::Fd fd = ConnectTo(service.port);
        ASSERT_TRUE(fd.Valid());
        // Answered and kept alive: the connection now waits for its next request.
        ASSERT_EQ(Ask(fd, KeptAliveRequest()), "HTTP/1.1 200") << "connection " << i;
        open.push_back(std::move(fd));
    }
    for (int i = 0; i < 50; ++i) {
        util::Fd fd = ConnectTo(service.port);
        ASSERT_TRUE(fd.Valid());
        ASSERT_EQ(Ask(fd, UpgradeRequest(service.port)), "HTTP/1.1 101") << "WebSocket " << i;
        open.push_back(std::move(fd));
    }
    ASSERT_TRUE(service.WaitForCount("+++", 50));
    // Once the threads that served them have waited long enough for more
    // work, they end: the clients hold none.
    constexpr int kMostThreads = 16;
    EXPECT_TRUE(testing_support::WaitUntil([&] { return ThreadsOf(pid) <= kMostThreads; }, 60s))
        << "threads at rest: " << before << ", with the clients open: " << ThreadsOf(pid);
    // Every one of them is still served: a thread is made again for the request.
    EXPECT_EQ(Ask(open.front(), KeptAliveRequest()), "HTTP/1.1 200");
}

}  // namespace
