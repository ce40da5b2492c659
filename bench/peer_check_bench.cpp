// What identifying a loopback peer costs the listener, once per connection:
// one sock_diag request to the kernel and its answer (the goal: well under
// 50 µs). The connection stays open, as it does while the listener asks.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <benchmark/benchmark.h>

#include "app/util/fd.hpp"
#include "app/web/peer_account.hpp"

namespace {

struct LoopbackPair {
    util::Fd listener;
    util::Fd client;
    util::Fd served;

    LoopbackPair() {
        listener = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener.Get(), 4) != 0 ||
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        client = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("cannot connect");
        }
        served = util::Fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

void BM_IdentifyALoopbackPeer(benchmark::State& state) {
    const LoopbackPair pair;
    web::PeerIdentifier identifier;
    for (auto _ : state) {
        const web::PeerIdentity peer = identifier.Identify(pair.served.Get());
        if (peer.outcome != web::PeerIdentity::Outcome::Identified) throw std::runtime_error(peer.reason);
        benchmark::DoNotOptimize(peer.uid);
    }
}
BENCHMARK(BM_IdentifyALoopbackPeer)->Unit(benchmark::kMicrosecond);

// Everything the gate asks of a connection from a peer off the loopback,
// for comparison: whether its peer has closed already.
void BM_AskWhetherThePeerHasClosed(benchmark::State& state) {
    const LoopbackPair pair;
    for (auto _ : state) benchmark::DoNotOptimize(web::PeerHasClosed(pair.served.Get()));
}
BENCHMARK(BM_AskWhetherThePeerHasClosed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
