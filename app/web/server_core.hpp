#pragma once
// What every part of the HTTP server shares: the routes, the guard and the
// access token (made at start-up, only read once the server serves), the log,
// the limits, the threads that run the handlers, and the I/O context that the
// listener and the sessions run on.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

#include "app/util/log.hpp"
#include "app/web/access_token.hpp"
#include "app/util/work_threads.hpp"
#include "app/web/host_guard.hpp"
#include "app/web/limits.hpp"
#include "app/web/router.hpp"

namespace web {

struct ServerCore {
    ServerCore(Router routes, HostGuard hostGuard, util::LogBackend& requestLog, limits::ServerLimits serverLimits,
               util::WorkThreads::Admission admitHandler)
        : router(std::move(routes)),
          guard(std::move(hostGuard)),
          log(requestLog),
          limits(serverLimits),
          handlers(std::move(admitHandler)) {}

    const Router router;
    // Learns the port at Listen, before any thread reads it.
    HostGuard guard;
    // What a peer that cannot be identified must show; without one, such
    // peers get nowhere.
    std::optional<AccessToken> token;
    util::LogBackend& log;
    const limits::ServerLimits limits;
    // The bytes of request bodies being read or handled now (limits.maxBodyBytesHeld).
    std::atomic<std::size_t> bodyBytesHeld{0};
    // How often the listener stopped accepting at limits.maxConnections.
    std::atomic<std::uint64_t> heldAtLimit{0};
    // One thread per request being handled; closed when the server stops.
    util::WorkThreads handlers;
    boost::asio::io_context ioc;
};

}  // namespace web
