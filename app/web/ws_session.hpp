#pragma once
// One WebSocket connection of the live channel. It owns the socket and does
// only I/O, all of it on its own strand of the hub's io_context; other threads
// reach it by posting (Start, Send, Stop) and never block on it. It keeps at
// most maxQueuedEvents events waiting to be written, one write in flight, and
// drops the client rather than queue more. A client that stays silent is
// pinged, and dropped when it does not answer. The thread that served the
// upgrade waits on its futures.
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/web/context.hpp"
#include "app/web/limits.hpp"
#include "app/web/request.hpp"

namespace web {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    // socket: the upgraded HTTP connection; it may belong to another
    // io_context, the session moves it onto its own strand of ioc.
    // everyEvent: the client asked for the list's events too, not only the
    // compression events.
    WebSocketSession(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                     const limits::WebSocketLimits& wsLimits, bool everyEvent = false);

    bool EveryEvent() const { return everyEvent_; }

    // Answers the opening handshake; bytesRead: what the client sent after
    // the request, the start of its first frames. The future holds no error
    // once the WebSocket is open; otherwise Beast has answered the refusal itself.
    std::future<boost::beast::error_code> Start(const Request& request, const std::string& bytesRead);
    // Ready once an open WebSocket has ended, with what ended it: "<nil>" for
    // a message from the client, "EOF" when the client closed, else the text
    // of the error.
    std::shared_future<std::string> Ended() const { return ended_; }
    // Queues one event for writing; ignored once the connection has ended.
    void Send(std::shared_ptr<const std::string> event);
    // Ends the connection at once, with this reason.
    void Stop(std::string reason);

private:
    enum class State { Handshaking, Open, Ended };

    void onAccept(boost::beast::error_code ec);
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void queue(std::shared_ptr<const std::string> event);
    void writeNext();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    void finish(std::string reason);
    void closeSocket();

    // Set on the strand; their futures are read by the waiting handler.
    std::promise<boost::beast::error_code> accepted_;
    std::promise<std::string> endedPromise_;
    // Made with the session and only read afterwards, from any thread.
    const std::shared_future<std::string> ended_;
    const bool everyEvent_;

    // Everything below is touched only on the strand.
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    const std::size_t maxQueuedEvents_;
    const std::chrono::milliseconds idleTimeout_;
    // The request as it came, and the bytes after it, for the handshake to read.
    std::string received_;
    State state_ = State::Handshaking;
    // The front is in flight while writing_.
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    boost::beast::flat_buffer readBuffer_;
};

}  // namespace web
