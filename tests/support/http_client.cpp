/*
 * Sends HTTP requests over a blocking socket with Beast and turns each answer into an HttpReply.
 * Call and Request both go through exchange: Call asks the server to keep the connection, while
 * Request opens one for a single exchange and asks for it to be closed. The read buffer belongs to
 * the connection, since a read may take in bytes past the end of one reply that the next one
 * needs.
 */
#include "tests/support/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/socket_deadline.hpp"
#include "tests/support/wait.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpConnection::Io {
    Io(const std::string& address, int port, std::chrono::milliseconds deadline)
        : host(asio::ip::make_address(address)), socket(ioc) {
        socket.connect(tcp::endpoint(host, static_cast<unsigned short>(port)));
        // Set up after connecting, when the socket has a handle to watch.
        watch.emplace(socket.native_handle(), deadline);
    }
    ~Io() {
        // The error is taken and dropped, since shutdown may fail on a connection already gone and
        // a destructor must not throw.
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    asio::ip::address host;
    asio::io_context ioc;
    tcp::socket socket;
    beast::flat_buffer buffer;
    // Declared after the socket, so it is destroyed first, while the handle it was given is still
    // open.
    std::optional<SocketDeadline> watch;
};

HttpConnection::HttpConnection(int port, std::chrono::milliseconds deadline, const std::string& address)
    : io_(std::make_unique<Io>(address, port, deadline)), port_(port) {}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::Call(const HttpCall& call) { return exchange(call, true); }

HttpReply HttpConnection::exchange(const HttpCall& call, bool keepAlive) {
    http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
    bool hostGiven = false;
    bool lengthGiven = false;
    for (const auto& [name, value] : call.headers) {
        // A name given twice keeps its last value, as set replaces.
        request.set(name, value);
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        hostGiven = hostGiven || lower == "host";
        lengthGiven = lengthGiven || lower == "content-length";
    }
    if (!hostGiven) {
        const std::string address = io_->host.to_string();
        // An IPv6 address needs brackets to keep its colons apart from the port's, as in
        // [::1]:8080.
        const std::string host = io_->host.is_v6() ? "[" + address + "]" : address;
        request.set(http::field::host, host + ":" + std::to_string(port_));
    }
    request.body() = call.body;
    // A test that names its own Content-Length wants exactly that header sent.
    if (!lengthGiven && (!call.body.empty() || call.method == "POST")) request.prepare_payload();
    request.keep_alive(keepAlive);
    http::write(io_->socket, request);

    std::optional<http::response_parser<http::string_body>> parser;
    // An interim "100 Continue" comes before the real reply.
    do {
        // A parser takes one message only, so each turn needs a new one. A 100 divided by 100
        // gives 1 and loops; a 204 gives 2 and ends it.
        parser.emplace();
        // 2 GiB, in place of Beast's much smaller default, so that large replies can be read.
        parser->body_limit(1ULL << 31);
        // A reply to HEAD may state a length but carries no body; without this the read would wait
        // for one.
        if (call.method == "HEAD") parser->skip(true);
        http::read(io_->socket, io_->buffer, *parser);
    } while (parser->get().result_int() / 100 == 1);
    const auto& response = parser->get();
    keptAlive_ = response.keep_alive();
    HttpReply reply;
    reply.status = response.result_int();
    for (const auto& field : response) reply.AddHeader(std::string(field.name_string()), std::string(field.value()));
    reply.body = response.body();
    return reply;
}

HttpReply Request(int port, const HttpCall& call) {
    HttpConnection connection(port, call.deadline, call.address);
    return connection.exchange(call, false);
}

bool WaitUntilServing(int port, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [port] {
            try {
                // A refused connection throws, which here just means not yet, so the polling goes
                // on.
                return Get(port, "/info").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        timeout);
}

}  // namespace testing_support
