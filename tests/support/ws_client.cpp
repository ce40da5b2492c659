#include "tests/support/ws_client.hpp"

#include <boost/asio/io_context.hpp>

#include "tests/support/ws_client_stream.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/socket_deadline.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// No test waits longer than this for one step of a WebSocket.
constexpr std::chrono::seconds kDeadline{30};

}  // namespace

struct WsClient::Io {
    asio::io_context ioc;
};

WsClient::WsClient(int port, const std::string& target)
    : io_(std::make_unique<Io>()), stream_(std::make_unique<WsStream>(io_->ioc)) {
    WsStream& ws = *stream_;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // The page's own origin: the service's address, port and all.
    ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& request) {
        request.set(http::field::origin, fmt::format("http://localhost:{}", port));
    }));
    const SocketDeadline deadline(ws.next_layer().native_handle(), kDeadline);
    ws.handshake(fmt::format("127.0.0.1:{}", port), target);
}

WsClient::~WsClient() = default;

std::string WsClient::Read() {
    WsStream& ws = *stream_;
    beast::flat_buffer buffer;
    const SocketDeadline deadline(ws.next_layer().native_handle(), kDeadline);
    ws.read(buffer);
    if (!ws.got_text()) throw std::runtime_error("a binary frame where text was expected");
    return beast::buffers_to_string(buffer.data());
}

boost::system::error_code WsClient::ReadUntilEnd(std::chrono::milliseconds limit) {
    WsStream& ws = *stream_;
    const SocketDeadline deadline(ws.next_layer().native_handle(), limit);
    for (;;) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        // Past the deadline the socket was shut down under the read: that
        // end is ours, not the service's.
        if (ec) return deadline.Expired() ? boost::system::error_code(asio::error::timed_out) : ec;
    }
}

std::string WsClient::Address() const {
    const auto endpoint = stream_->next_layer().local_endpoint();
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace testing_support
