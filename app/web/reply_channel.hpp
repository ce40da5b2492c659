#pragma once
// Where a handler's replies go: the connection, or a recorder in tests.
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/web/context.hpp"
#include "app/web/request.hpp"

namespace web {

// A connection taken out of the HTTP layer, with what the client sent after
// the request that asked for it (a first WebSocket frame may come at once).
struct HandedOver {
    boost::asio::ip::tcp::socket socket;
    std::string bytesRead;
};

class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    // False when the reply could not be sent whole; the connection is then closed.
    virtual bool Send(StringResponse& response) = 0;
    virtual bool SendFile(const FileReply& reply, bool keepAlive, int fd) = 0;
    // Hands the connection over (a WebSocket upgrade); the HTTP layer then
    // neither reads from it nor closes it. Nothing when it cannot.
    virtual std::optional<HandedOver> TakeConnection() { return std::nullopt; }
};

}  // namespace web
