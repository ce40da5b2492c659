#pragma once
// Where a handler's replies go: the connection, or a recorder in tests.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/web/context.hpp"
#include "app/web/request.hpp"

namespace web {

// A connection taken out of the HTTP layer, with what the client sent after
// the request that asked for it (a first WebSocket frame may come at once).
// The request's log line waits for the new owner to say what it answered
// (reportStatus, once, from any thread; 101 when it never says).
struct HandedOver {
    boost::asio::ip::tcp::socket socket;
    std::string bytesRead;
    std::function<void(unsigned status)> reportStatus;
};

// A connection's channel takes the reply (it may move from it, and dup the
// file) and writes it once the handler has returned, without holding up the
// handler's thread; a recorder in tests may keep it at once.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    // False when the reply cannot be sent whole; the connection is then closed.
    virtual bool Send(StringResponse& response) = 0;
    virtual bool SendFile(const FileReply& reply, bool keepAlive, int fd) = 0;
    // Hands the connection over (a WebSocket upgrade), from a handler that
    // runs on the connection's I/O thread (Runs::OnIoThread); the HTTP layer
    // then neither reads from it nor closes it. Nothing when it cannot.
    virtual std::optional<HandedOver> TakeConnection() { return std::nullopt; }
};

}  // namespace web
