#include "app/web/http_server.hpp"

#include <fcntl.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "app/util/failure.hpp"
#include "app/web/http_listener.hpp"
#include "app/web/server_core.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Sessions only move bytes; two threads keep one slow write from holding
// up the rest.
constexpr unsigned kIoThreads = 2;

}  // namespace

struct HttpServer::Listening {
    std::optional<tcp::acceptor> acceptor;
};

HttpServer::HttpServer(Router router, HostGuard guard, util::LogBackend& log, limits::ServerLimits serverLimits,
                       util::ThreadStarter startThread)
    : core_(std::make_unique<ServerCore>(std::move(router), std::move(guard), log, serverLimits,
                                         std::move(startThread))),
      listening_(std::make_unique<Listening>()) {}

HttpServer::~HttpServer() = default;

util::Error HttpServer::Listen(std::string_view host, std::int64_t port) {
    const std::string address = fmt::format("{}:{}", host, port);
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
    acceptor.open(endpoint.protocol(), ec);
    // The programs we start must not inherit the listening socket: it would
    // keep the port taken after we are gone.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Error(fmt::format("listen tcp {}: {}", address, ec.message()), ec);
    listening_->acceptor.emplace(std::move(acceptor));
    return util::Error();
}

std::uint16_t HttpServer::Port() const {
    return listening_->acceptor ? listening_->acceptor->local_endpoint().port() : 0;
}

util::Error HttpServer::Serve() {
    if (!listening_->acceptor) return util::Error("serve: not listening");
    std::promise<util::Error> failed;
    auto failure = failed.get_future();
    auto listener = std::make_shared<HttpListener>(*core_, std::move(*listening_->acceptor), [&](util::Error error) {
        failed.set_value(std::move(error));
        core_->ioc.stop();
    });
    listening_->acceptor.reset();
    // Kept busy even while every connection waits on its handler.
    auto busy = asio::make_work_guard(core_->ioc);
    listener->Run();
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < kIoThreads; ++i) {
        threads.emplace_back([this] { util::RunOrDie([this] { core_->ioc.run(); }); });
    }
    core_->ioc.run();
    for (auto& thread : threads) thread.join();
    return failure.get();
}

}  // namespace web
