#pragma once
// What every part of the HTTP server shares: the routes and the guard (made
// once, only read afterwards), the log, the limits, how handler threads are
// started, and the I/O context that the listener and the sessions run on.
#include <boost/asio/io_context.hpp>

#include "app/util/log.hpp"
#include "app/util/thread_starter.hpp"
#include "app/web/host_guard.hpp"
#include "app/web/limits.hpp"
#include "app/web/router.hpp"

namespace web {

struct ServerCore {
    ServerCore(Router routes, HostGuard hostGuard, util::LogBackend& requestLog, limits::ServerLimits serverLimits,
               util::ThreadStarter threadStarter)
        : router(std::move(routes)),
          guard(std::move(hostGuard)),
          log(requestLog),
          limits(serverLimits),
          startThread(std::move(threadStarter)) {}

    const Router router;
    const HostGuard guard;
    util::LogBackend& log;
    const limits::ServerLimits limits;
    const util::ThreadStarter startThread;
    boost::asio::io_context ioc;
};

}  // namespace web
