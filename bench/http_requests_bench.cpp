// Requests through the whole HTTP server on the loopback, with a handler
// that does nothing (GET /info): many on one kept-alive connection, and one
// per new connection, which pays for everything a connection costs once
// (the accept, the peer's identification, the session). Builds against any
// version of the server, to compare one with another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "app/util/fd.hpp"
#include "app/util/log.hpp"
#include "app/util/panic_if.hpp"
#include "app/web/http_server.hpp"
#include "app/web/info.hpp"

namespace {

class DiscardWriter final : public util::LogWriter {
public:
    bool Write(std::string_view) override { return true; }
};

struct QuietServer {
    util::LogBackend log;
    std::unique_ptr<web::HttpServer> http;
    std::uint16_t port = 0;

    QuietServer() {
        log.Configure(util::Level::Info, std::make_unique<DiscardWriter>());
        web::Router router;
        router.Handle("GET", "/info", "Info", web::Info);
        http = std::make_unique<web::HttpServer>(std::move(router), web::HostGuard("127.0.0.1"), log);
        util::PanicIf(http->Listen("127.0.0.1", 0));
        port = http->Port();
        http->Start();
    }
};

util::Fd Connect(std::uint16_t port) {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Reads one reply whose whole length is known from the first.
void ReadReply(int fd, std::string& buffer, std::size_t length) {
    buffer.resize(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t read = ::read(fd, buffer.data() + got, length - got);
        if (read <= 0) throw std::runtime_error("reply cut short");
        got += static_cast<std::size_t>(read);
    }
}

std::size_t ReadToEnd(int fd) {
    char chunk[4096];
    std::size_t total = 0;
    for (;;) {
        const ssize_t read = ::read(fd, chunk, sizeof chunk);
        if (read < 0) throw std::runtime_error("read failed");
        if (read == 0) return total;
        total += static_cast<std::size_t>(read);
    }
}

const std::string kKeptAlive = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kClosing = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

void BM_RequestsOnOneKeptAliveConnection(benchmark::State& state) {
    const QuietServer server;
    const util::Fd fd = Connect(server.port);
    // The first reply tells every later one's length: they are all the same.
    if (!util::WriteAll(fd.Get(), kKeptAlive)) throw std::runtime_error("write failed");
    std::string reply(4096, '\0');
    const ssize_t first = ::read(fd.Get(), reply.data(), reply.size());
    if (first <= 0) throw std::runtime_error("no reply");
    const auto length = static_cast<std::size_t>(first);
    for (auto _ : state) {
        if (!util::WriteAll(fd.Get(), kKeptAlive)) throw std::runtime_error("write failed");
        ReadReply(fd.Get(), reply, length);
    }
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestsOnOneKeptAliveConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RequestOnANewConnection(benchmark::State& state) {
    const QuietServer server;
    for (auto _ : state) {
        const util::Fd fd = Connect(server.port);
        if (!util::WriteAll(fd.Get(), kClosing)) throw std::runtime_error("write failed");
        benchmark::DoNotOptimize(ReadToEnd(fd.Get()));
    }
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestOnANewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
