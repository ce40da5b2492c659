#pragma once
// The HTTP server: a listener that accepts up to the connection limit, a
// session per connection that does only I/O under its timers, and a pool of
// at most kHandlerThreads threads that runs the handlers that may block (a request
// finds its place in the pool's queue when they are all busy); the others,
// and the WebSockets that connections are handed over to, run on the I/O
// threads. A few I/O threads run every session. The server owns all these
// threads: Stop (or the destructor) ends them, once the WebSockets handed
// over have ended (their hub stops first).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/log.hpp"
#include "app/web/access_token.hpp"
#include "app/web/host_guard.hpp"
#include "app/web/limits.hpp"
#include "app/web/router.hpp"

namespace web {

struct ServerCore;

class HttpServer {
public:
    // admitHandler: asked before each request is given to its handler (tests
    // say no: the request is answered 503).
    HttpServer(Router router, HostGuard guard, util::LogBackend& log = util::ServiceLog(),
               limits::ServerLimits serverLimits = {}, std::function<bool()> admitHandler = {});
    // Stop.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; the port may be 0 to let the system choose.
    [[nodiscard]] util::Error Listen(std::string_view host, std::int64_t port);
    // The port actually listened on, between Listen and Start.
    std::uint16_t Port() const;
    // Lets peers off this machine's loopback in when each request shows this
    // token. Before Start.
    void AcceptToken(AccessToken token);
    // Serves on the I/O threads until Stop; returns at once. onFailure is
    // called, once and on an I/O thread, if accepting fails for good.
    void Start(std::function<void(util::Error)> onFailure = {});
    // The listening socket is closed when it returns; requests under way
    // still get their replies, then their connections close.
    void StopAccepting();
    // StopAccepting, then waits for the requests under way to be answered
    // (new requests on open connections are answered 503) and for the I/O
    // threads to end.
    void Stop();

    // How often it stopped accepting with the connection limit reached: from
    // then on, until a connection ends, nobody is taken from the system's
    // queue. What a test waits on before it shows that.
    std::uint64_t HeldAtLimit() const;
    // The threads the handlers run on now, and the requests whose handlers
    // wait in the pool's queue, for a thread or for one that waits to take them.
    std::size_t HandlerThreads() const;
    std::size_t HandlersQueued() const;

private:
    std::unique_ptr<ServerCore> core_;
    struct Listening;
    std::unique_ptr<Listening> listening_;
    std::vector<std::thread> ioThreads_;
};

}  // namespace web
