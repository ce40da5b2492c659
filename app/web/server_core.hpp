#pragma once
// What every part of the HTTP server shares: the routes, the guard and the
// access token (made at start-up, only read once the server serves), the log,
// the limits, the I/O context that the listener, the sessions and the
// WebSockets they hand over run on, and the pool of threads that runs the
// handlers that may block.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/util/log.hpp"
#include "app/util/work_pool.hpp"
#include "app/web/access_token.hpp"
#include "app/web/host_guard.hpp"
#include "app/web/limits.hpp"
#include "app/web/router.hpp"

namespace web {

// The most threads of the handler pool (made as requests come, ended when
// idle): requests beyond them wait in its queue.
inline constexpr std::size_t kHandlerThreads = 8;

struct ServerCore {
    // Asked before each request is given to its handler; false stands for a
    // server that cannot take it (tests): the request is answered 503.
    using Admission = std::function<bool()>;

    ServerCore(Router routes, HostGuard hostGuard, util::LogBackend& requestLog, limits::ServerLimits serverLimits,
               Admission admitHandler)
        : router(std::move(routes)),
          guard(std::move(hostGuard)),
          log(requestLog),
          limits(serverLimits),
          admit(std::move(admitHandler)) {}

    const Router router;
    // Learns the port at Listen, before any thread reads it.
    HostGuard guard;
    // What a peer that cannot be identified must show; without one, such
    // peers get nowhere.
    std::optional<AccessToken> token;
    util::LogBackend& log;
    const limits::ServerLimits limits;
    const Admission admit;
    // The bytes of request bodies being read or handled now (limits.maxBodyBytesHeld).
    std::atomic<std::size_t> bodyBytesHeld{0};
    // How often the listener stopped accepting at limits.maxConnections.
    std::atomic<std::uint64_t> heldAtLimit{0};
    // Set when the server stops: new requests on open connections are answered 503.
    std::atomic<bool> refusing{false};
    boost::asio::io_context ioc;
    // After the context: joined first, once the work it still holds (which
    // posts back to the context) has run.
    util::WorkPool handlers{kHandlerThreads, "velk-handler"};
};

}  // namespace web
