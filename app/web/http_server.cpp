#include "app/web/http_server.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/util/failure.hpp"
#include "app/web/context.hpp"
#include "app/web/limits.hpp"
#include "app/web/request_log.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct HttpServer::Core {
    Core(Router r, HostGuard g, util::LogBackend& l) : router(std::move(r)), guard(std::move(g)), log(l) {}
    Router router;
    HostGuard guard;
    util::LogBackend& log;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
};

namespace {

class SocketReplyChannel final : public ReplyChannel {
public:
    SocketReplyChannel(tcp::socket& socket, bool& taken) : socket_(socket), taken_(taken) {}
    bool Send(StringResponse& response) override { return Write(response); }
    bool SendFile(const FileReply& reply, bool keepAlive, int fd) override;
    std::optional<tcp::socket> TakeSocket() override {
        if (taken_) return std::nullopt;
        taken_ = true;
        return std::move(socket_);
    }

private:
    template <class Response>
    bool Write(Response& response) {
        beast::error_code ec;
        http::write(socket_, response, ec);
        return !ec;
    }
    tcp::socket& socket_;
    bool& taken_;
};

bool SocketReplyChannel::SendFile(const FileReply& reply, bool keepAlive, int fd) {
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
    head.keep_alive(keepAlive);
    if (!reply.contentType.empty()) head.set(http::field::content_type, reply.contentType);
    if (!reply.lastModified.empty()) head.set(http::field::last_modified, reply.lastModified);
    if (!reply.contentRange.empty()) head.set(http::field::content_range, reply.contentRange);
    if (reply.status != 304) {
        head.set(http::field::accept_ranges, "bytes");
        head.content_length(reply.length);
    }
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code ec;
    http::write_header(socket_, serializer, ec);
    if (ec) return false;
    // The kernel moves the bytes from the file to the socket in pieces.
    off_t offset = static_cast<off_t>(reply.offset);
    std::uint64_t remaining = reply.length;
    while (remaining > 0) {
        const ssize_t sent = ::sendfile(socket_.native_handle(), fd, &offset,
                                        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1 << 20)));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        remaining -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

std::optional<std::string_view> HeaderValue(const Request& request, http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// The address the request log names: a proxy's headers win over the socket.
std::string ClientIp(const Request& request, const std::string& socketIp) {
    for (const char* name : {"X-Real-Ip", "X-Forwarded-For"}) {
        const auto found = request.find(name);
        if (found == request.end()) continue;
        std::string_view value(found->value().data(), found->value().size());
        value = value.substr(0, value.find(','));
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        if (!value.empty()) return std::string{value};
    }
    return socketIp;
}

// The path part of the request target, before any query.
std::string_view RawPath(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

void SendPlain(tcp::socket& socket, http::status status, std::string_view body) {
    StringResponse response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string{body};
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code ec;
    http::write(socket, response, ec);
}

class Connection {
public:
    Connection(std::shared_ptr<HttpServer::Core> core, tcp::socket socket)
        : core_(std::move(core)), socket_(std::move(socket)) {}

    void Run() {
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        const auto remote = socket_.remote_endpoint(ec);
        if (ec) return;
        socketIp_ = remote.address().to_string();
        remoteAddress_ = remote.address().is_v6() ? fmt::format("[{}]:{}", socketIp_, remote.port())
                                                   : fmt::format("{}:{}", socketIp_, remote.port());
        beast::flat_buffer buffer;
        while (auto request = ReadRequest(buffer)) {
            if (!Serve(*request) || socketTaken_) break;
        }
        if (!socketTaken_) socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    std::optional<Request> ReadRequest(beast::flat_buffer& buffer) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits::kMaxHeaderBytes);
        parser.body_limit(limits::kMaxBodyBytes);
        beast::error_code ec;
        http::read_header(socket_, buffer, parser, ec);
        if (!ec && parser.get()[http::field::expect] == "100-continue") {
            // Clients that ask first wait for this before they send the body.
            http::response<http::empty_body> goOn{http::status::continue_, 11};
            http::write(socket_, goOn, ec);
        }
        if (!ec) http::read(socket_, buffer, parser, ec);
        if (!ec) return parser.release();
        if (ec == http::error::header_limit) {
            SendPlain(socket_, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n");
        } else if (ec == http::error::body_limit) {
            SendPlain(socket_, http::status::payload_too_large, "413 Request Entity Too Large\n");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
                   ec != http::error::partial_message) {
            SendPlain(socket_, http::status::bad_request, "400 Bad Request\n");
        }
        return std::nullopt;
    }

    // Serves one request; false when the connection should close.
    bool Serve(const Request& request) {
        const auto started = std::chrono::steady_clock::now();
        const std::string_view target(request.target().data(), request.target().size());
        const auto path = DecodePath(RawPath(target));
        if (!path) {
            SendPlain(socket_, http::status::bad_request, "400 Bad Request\n");
            return false;
        }
        const std::string method{request.method_string()};
        Router::Lookup lookup = core_->router.Find(method, *path);
        SocketReplyChannel channel(socket_, socketTaken_);
        Context context(request, *path, std::move(lookup.params), remoteAddress_, channel);
        try {
            Dispatch(context, lookup);
            if (!context.Replied()) context.Status(200);
        } catch (const util::Failure& failure) {
            return Recover(context, failure.Text(), failure.Trace());
        } catch (const std::exception& failure) {
            return Recover(context, failure.what(), "(no trace)");
        }
        RequestRecord record;
        record.finished = std::chrono::system_clock::now();
        record.status = context.StatusCode();
        record.taken = std::chrono::steady_clock::now() - started;
        record.clientAddress = ClientIp(request, socketIp_);
        record.method = method;
        record.path = *path;
        record.errors = context.Errors();
        core_->log.WriteRaw(FormatRequestLog(record));
        return !context.ReplyBroken() && request.keep_alive();
    }

    void Dispatch(Context& context, const Router::Lookup& lookup) {
        const Request& request = context.Req();
        if (!core_->guard.Allows(HeaderValue(request, http::field::host), HeaderValue(request, http::field::origin))) {
            context.Text(403, "text/plain; charset=utf-8", "403 Forbidden\n");
            return;
        }
        switch (lookup.outcome) {
            case Router::Lookup::Outcome::Found:
                lookup.route->handler(context);
                return;
            case Router::Lookup::Outcome::RedirectTrailingSlash: {
                std::string location = lookup.redirectPath;
                const std::string_view target(request.target().data(), request.target().size());
                if (const auto query = target.find('?'); query != std::string_view::npos) {
                    location += target.substr(query);
                }
                context.Redirect(request.method() == http::verb::get ? 301 : 307, std::move(location));
                return;
            }
            case Router::Lookup::Outcome::NotFound:
                context.Text(404, "text/plain", "404 page not found");
                return;
        }
    }

    bool Recover(Context& context, std::string_view text, std::string_view trace) {
        core_->log.WriteRaw(FormatRecovery(std::chrono::system_clock::now(), text, trace));
        // A reply that was already under way cannot be taken back: close instead.
        if (context.Replied()) return false;
        context.Status(500);
        return !context.ReplyBroken() && context.Req().keep_alive();
    }

    std::shared_ptr<HttpServer::Core> core_;
    tcp::socket socket_;
    std::string socketIp_;
    std::string remoteAddress_;
    bool socketTaken_ = false;  // handed over to a WebSocket
};

bool IsTemporaryAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

HttpServer::HttpServer(Router router, HostGuard guard, util::LogBackend& log)
    : core_(std::make_shared<Core>(std::move(router), std::move(guard), log)) {}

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
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Error(fmt::format("listen tcp {}: {}", address, ec.message()), ec);
    core_->acceptor.emplace(std::move(acceptor));
    return util::Error();
}

std::uint16_t HttpServer::Port() const { return core_->acceptor ? core_->acceptor->local_endpoint().port() : 0; }

util::Error HttpServer::Serve() {
    if (!core_->acceptor) return util::Error("serve: not listening");
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        tcp::socket socket(core_->ioc);
        beast::error_code ec;
        core_->acceptor->accept(socket, ec);
        if (ec) {
            if (!IsTemporaryAcceptError(ec)) return util::Error(fmt::format("accept: {}", ec.message()), ec);
            // Out of descriptors or memory for a moment: back off, as servers do.
            std::this_thread::sleep_for(delay);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        std::thread([core = core_, connection = std::move(socket)]() mutable {
            util::RunOrDie([&] { Connection(std::move(core), std::move(connection)).Run(); });
        }).detach();
    }
}

}  // namespace web
