#pragma once
// The stream under a WsClient, for tests that send frames of their own.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/ws_client.hpp"

namespace testing_support {

class WsStream : public boost::beast::websocket::stream<boost::asio::ip::tcp::socket> {
public:
    using boost::beast::websocket::stream<boost::asio::ip::tcp::socket>::stream;
};

}  // namespace testing_support
