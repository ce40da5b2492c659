#pragma once
// The HTTP server: one thread per connection, the requests of a connection one
// after another, each through the panic-recovery and request-log layers, then
// the host guard and the router. Handlers may block; they only hold up their
// own connection.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/util/error.hpp"
#include "app/util/log.hpp"
#include "app/web/host_guard.hpp"
#include "app/web/router.hpp"

namespace web {

class HttpServer {
public:
    HttpServer(Router router, HostGuard guard, util::LogBackend& log = util::ServiceLog());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; the port may be 0 to let the system choose.
    [[nodiscard]] util::Error Listen(std::string_view host, std::int64_t port);
    // The port actually listened on, once Listen succeeded.
    std::uint16_t Port() const;
    // Accepts connections until accepting fails for good; returns that error.
    [[nodiscard]] util::Error Serve();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace web
