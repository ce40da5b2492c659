#pragma once
// The HTTP server: a listener that accepts up to the connection limit, a
// session per connection that does only I/O under its timers, and a thread
// per request that runs the request's handler (handlers may block; they hold
// up only their own connection). A few I/O threads run every session.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/util/log.hpp"
#include "app/util/thread_starter.hpp"
#include "app/web/host_guard.hpp"
#include "app/web/limits.hpp"
#include "app/web/router.hpp"

namespace web {

struct ServerCore;

class HttpServer {
public:
    HttpServer(Router router, HostGuard guard, util::LogBackend& log = util::ServiceLog(),
               limits::ServerLimits serverLimits = {}, util::ThreadStarter startThread = util::StartThread);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; the port may be 0 to let the system choose.
    [[nodiscard]] util::Error Listen(std::string_view host, std::int64_t port);
    // The port actually listened on, once Listen succeeded.
    std::uint16_t Port() const;
    // Serves until accepting fails for good; returns that error.
    [[nodiscard]] util::Error Serve();

private:
    std::unique_ptr<ServerCore> core_;
    struct Listening;
    std::unique_ptr<Listening> listening_;
};

}  // namespace web
