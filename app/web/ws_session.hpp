#pragma once
// One WebSocket connection of the live channel, an asynchronous session on
// the strand of the HTTP connection it was upgraded from: it answers the
// opening handshake, keeps one read pending (which answers pings, and ends
// the connection when the client sends a message or goes), and writes the
// events it is given one at a time. Other threads reach it by posting (Send,
// Stop) and never block on it. It keeps at most maxQueuedEvents events
// waiting to be written, and drops the client rather than queue more. A
// client that stays silent is pinged, and dropped when it does not answer.
// It is in its hub's set from its making until it ends, and logs its
// opening ("+++") and what ended it ("!!!"); the hub logs its end ("xxx").
// These are debug records, but for an end that is a failure of the
// connection (not a client that went, nor a stop), which is an error.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/util/log.hpp"
#include "app/web/limits.hpp"
#include "app/web/request.hpp"

namespace web {

class EventHub;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    // socket: the upgraded HTTP connection, on its strand. address: the
    // client's, as the log names it. reportStatus: told what the handshake
    // answered (for the request log). everyEvent: the client asked for the
    // list's events too, not only the compression events.
    WebSocketSession(EventHub& hub, boost::asio::ip::tcp::socket socket, const limits::WebSocketLimits& wsLimits,
                     std::string address, std::function<void(unsigned)> reportStatus, bool everyEvent = false);
    // Leaves the hub's set if it is still there (its I/O context went first).
    ~WebSocketSession();
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    bool EveryEvent() const { return everyEvent_; }

    // Answers the opening handshake; bytesRead: what the client sent after
    // the request, the start of its first frames. A bad handshake is answered
    // by Beast itself, and the connection closes.
    void Start(const Request& request, const std::string& bytesRead);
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
    // Ends the connection with this reason ("<nil>" for a message from the
    // client, "EOF" when the client closed, else the text of the error),
    // logged at level (Debug, or Error for a failure).
    void finish(std::string reason, util::Level level);
    void closeSocket();

    EventHub& hub_;
    const util::Logger log_{"WSAPI"};
    const std::string address_;
    const bool everyEvent_;
    const std::size_t maxQueuedEvents_;
    const std::chrono::milliseconds idleTimeout_;

    // Everything below is touched only on the strand (and by the destructor,
    // which runs after the strand's last step).
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    std::function<void(unsigned)> reportStatus_;
    // The request as it came, and the bytes after it, for the handshake to read.
    std::string received_;
    State state_ = State::Handshaking;
    bool inHub_ = true;
    // The front is in flight while writing_.
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    boost::beast::flat_buffer readBuffer_;
};

}  // namespace web
