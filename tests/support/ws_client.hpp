#pragma once
// A blocking WebSocket client for tests: connects to /ws on loopback with an
// Origin header, as the front end does, and reads text frames.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace testing_support {

class WsClient {
public:
    explicit WsClient(int port);

    std::string Read();
    // Reads until the connection ends; the error that ended it, or timed_out
    // when it does not end.
    boost::beast::error_code ReadUntilEnd();
    // The local address, as the service logs it ("ip:port").
    std::string Address() const;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& Stream() { return ws_; }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace testing_support
