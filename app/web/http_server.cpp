/*
 * Owns the listening socket, the I/O threads and the shared core, and takes them through their
 * life in order: Listen binds, Start hands the socket to a listener and launches the threads, Stop
 * undoes it all. Between Listen and Start the acceptor is kept here; afterwards it belongs to the
 * listener. Shutdown relies on the I/O context running out of work, so the threads leave by
 * themselves once the last connection is done.
 */
#include "app/web/http_server.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/util/failure.hpp"
#include "app/web/http_listener.hpp"
#include "app/web/server_core.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Sessions and WebSockets only move bytes; two threads keep one slow step
// from holding up the rest.
constexpr unsigned kIoThreads = 2;

}  // namespace

// Declared after core_ in the server and so destroyed before it, which the acceptor and the
// listener need because both refer to the core's I/O context.
struct HttpServer::Listening {
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<HttpListener> listener;
    // Kept busy even while every connection waits on its handler.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy;
};

HttpServer::HttpServer(Router router, HostGuard guard, util::LogBackend& log, limits::ServerLimits serverLimits,
                       std::function<bool()> admitHandler)
    : core_(std::make_unique<ServerCore>(std::move(router), std::move(guard), log, serverLimits,
                                         std::move(admitHandler))),
      listening_(std::make_unique<Listening>()) {}

HttpServer::~HttpServer() { Stop(); }

util::Error HttpServer::Listen(std::string_view host, std::int64_t port) {
    const std::string address = fmt::format("{}:{}", host, port);
    // The port arrives as 64 bits so that 65536 is reported here and does not wrap round to 0,
    // which would mean that the system chooses.
    if (port < 0 || port > 65535) return util::Error(fmt::format("listen tcp: address {}: invalid port", address));
    beast::error_code ec;
    tcp::resolver resolver(core_->ioc);
    const auto endpoints = resolver.resolve(std::string{host}, std::to_string(port),
                                            tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) {
        return util::Error(fmt::format("listen tcp: lookup {}: {}", host, ec ? ec.message() : "no address"));
    }
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    tcp::acceptor acceptor(core_->ioc);
    // Each step runs only if those before it succeeded, so ec still holds the first failure at the
    // end. The acceptor is local until then: a failed Listen closes it and leaves listening_ as it
    // was.
    acceptor.open(endpoint.protocol(), ec);
    // The programs we start must not inherit the listening socket: it would
    // keep the port taken after we are gone.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Lets a restarted service bind while old connections on the port are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Error(fmt::format("listen tcp {}: {}", address, ec.message()), ec);
    listening_->acceptor.emplace(std::move(acceptor));
    // Port() asks the bound socket, so this must follow the emplace; for port 0 the guard thus
    // learns the number the system picked.
    core_->guard.ListeningOn(Port());
    return util::Error();
}

void HttpServer::AcceptToken(AccessToken token) { core_->token.emplace(std::move(token)); }

std::uint16_t HttpServer::Port() const {
    return listening_->acceptor ? listening_->acceptor->local_endpoint().port() : 0;
}

void HttpServer::Start(std::function<void(util::Error)> onFailure) {
    if (!listening_->acceptor) return;
    listening_->listener = std::make_shared<HttpListener>(*core_, std::move(*listening_->acceptor),
                                                          [onFailure = std::move(onFailure)](util::Error error) {
                                                              if (onFailure) onFailure(std::move(error));
                                                          });
    // A moved-from optional still counts as filled; emptying it makes Port() return 0 from here
    // on.
    listening_->acceptor.reset();
    // Must exist before the threads do, or run() could return at once for want of work.
    listening_->busy.emplace(asio::make_work_guard(core_->ioc));
    listening_->listener->Run();
    for (unsigned i = 0; i < kIoThreads; ++i) {
        ioThreads_.emplace_back([this] { util::RunOrDie([this] { core_->ioc.run(); }); });
        ::pthread_setname_np(ioThreads_.back().native_handle(), "velk-io");
    }
}

std::uint64_t HttpServer::HeldAtLimit() const { return core_->heldAtLimit.load(); }

std::size_t HttpServer::HandlerThreads() const { return core_->handlers.Threads(); }

std::size_t HttpServer::HandlersQueued() const { return core_->handlers.Queued(); }

void HttpServer::StopAccepting() {
    if (listening_->listener) listening_->listener->Stop().wait();
}

// Can be called again, as the destructor does after an explicit Stop: everything is empty by then
// and each step does nothing. It must not run on an I/O thread, which cannot join itself.
void HttpServer::Stop() {
    listening_->acceptor.reset();
    StopAccepting();
    core_->refusing = true;
    // The I/O threads run until the last reply is written: a handler on the
    // pool counts as work of its connection until it has posted its reply.
    listening_->busy.reset();
    for (auto& thread : ioThreads_) thread.join();
    ioThreads_.clear();
    // Dropped only after the join, when no I/O thread can be using the listener any more.
    listening_->listener.reset();
}

}  // namespace web
