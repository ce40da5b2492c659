#include "app/web/ws_session.hpp"

#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>

#include "app/web/limits.hpp"
#include "app/web/ws.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The client went, however it went (a close frame, or the connection alone,
// with or without unread data), whatever our side saw of it then.
bool ClientWentAway(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::error::not_connected || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// What ended the wait for the client's message, as the event log names it.
std::string ReadOutcome(const beast::error_code& ec) {
    if (!ec) return "<nil>";
    if (ClientWentAway(ec)) return "EOF";
    return ec.message();
}

// A client that closes its tab, or sends its one message, or a service that
// stops, ends a connection as it should: only the rest is a failure.
util::Level EndLevel(const beast::error_code& ec) {
    if (!ec || ClientWentAway(ec) || ec == asio::error::connection_aborted || ec == asio::error::operation_aborted) {
        return util::Level::Debug;
    }
    return util::Level::Error;
}

}  // namespace

WebSocketSession::WebSocketSession(EventHub& hub, tcp::socket socket, const limits::WebSocketLimits& wsLimits,
                                   std::string address, std::function<void(unsigned)> reportStatus, bool everyEvent)
    : hub_(hub),
      address_(std::move(address)),
      everyEvent_(everyEvent),
      maxQueuedEvents_(wsLimits.maxQueuedEvents),
      idleTimeout_(wsLimits.idleTimeout),
      ws_(std::move(socket)),
      reportStatus_(std::move(reportStatus)) {}

WebSocketSession::~WebSocketSession() {
    if (inHub_) hub_.leave(this, nullptr);
}

void WebSocketSession::Start(const Request& request, const std::string& bytesRead) {
    // Beast accepts a request that was already parsed, but would then lose
    // what came after it. Given the request's bytes and what followed, its
    // handshake reads the request and keeps the rest for the frames.
    std::ostringstream head;
    head << request.base();
    std::string received = head.str() + request.body() + bytesRead;
    asio::post(ws_.get_executor(), [self = shared_from_this(), received = std::move(received)]() mutable {
        self->received_ = std::move(received);
        // A silent client is pinged at half the idle time; browsers answer on
        // their own, so only a client that is gone (or will not read) is
        // dropped when the idle time is up.
        self->ws_.set_option(websocket::stream_base::timeout{
            limits::kWebSocketHandshakeTimeout,
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->idleTimeout_), true});
        self->ws_.read_message_max(limits::kMaxClientMessageBytes);
        // One event, one frame: the front end reads whole frames.
        self->ws_.auto_fragment(false);
        self->ws_.text(true);
        self->ws_.async_accept(asio::buffer(self->received_),
                               beast::bind_front_handler(&WebSocketSession::onAccept, self));
    });
}

void WebSocketSession::Send(std::shared_ptr<const std::string> event) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), event = std::move(event)]() mutable { self->queue(std::move(event)); });
}

void WebSocketSession::Stop(std::string reason) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), reason = std::move(reason)]() mutable {
        self->finish(std::move(reason), util::Level::Debug);
        self->closeSocket();
    });
}

void WebSocketSession::onAccept(beast::error_code ec) {
    // Stopped while the handshake was under way: the WebSocket never opens.
    if (!ec && state_ == State::Ended) ec = asio::error::operation_aborted;
    // Beast answered a bad handshake itself: the request log says what.
    if (auto report = std::exchange(reportStatus_, nullptr)) {
        report(!ec ? 101 : ec == websocket::error::bad_sec_version ? 426 : 400);
    }
    received_.clear();
    if (ec) {
        finish(ec.message(), EndLevel(ec));
        closeSocket();
        return;
    }
    state_ = State::Open;
    log_.Debug("+++ {}", address_);
    // A pending read is also what answers the client's pings.
    ws_.async_read(readBuffer_, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
    if (!queue_.empty()) writeNext();
}

void WebSocketSession::onRead(beast::error_code ec, std::size_t) {
    const bool messageArrived = !ec;
    finish(ReadOutcome(ec), EndLevel(ec));
    if (messageArrived) {
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    } else {
        closeSocket();
    }
}

void WebSocketSession::queue(std::shared_ptr<const std::string> event) {
    if (state_ == State::Ended) return;
    if (queue_.size() >= maxQueuedEvents_) {
        finish("send queue full", util::Level::Error);
        closeSocket();
        return;
    }
    queue_.push_back(std::move(event));
    if (state_ == State::Open && !writing_) writeNext();
}

void WebSocketSession::writeNext() {
    writing_ = true;
    ws_.async_write(asio::buffer(*queue_.front()),
                    beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
}

void WebSocketSession::onWrite(beast::error_code ec, std::size_t) {
    writing_ = false;
    queue_.pop_front();
    if (ec) {
        // The connection is broken; closing it ends the pending read too.
        finish(ec.message(), EndLevel(ec));
        closeSocket();
        return;
    }
    if (state_ == State::Open && !queue_.empty()) writeNext();
}

void WebSocketSession::finish(std::string reason, util::Level level) {
    if (state_ == State::Ended) return;
    const bool wasOpen = state_ == State::Open;
    state_ = State::Ended;
    // Only the write in flight still needs its bytes.
    if (writing_) {
        queue_.erase(std::next(queue_.begin()), queue_.end());
    } else {
        queue_.clear();
    }
    if (wasOpen && level == util::Level::Debug) log_.Debug("!!! {}", reason);
    if (wasOpen && level != util::Level::Debug) log_.Error("!!! {}", reason);
    // The last touch of the hub: it may be gone as soon as the place is free.
    if (std::exchange(inHub_, false)) hub_.leave(this, wasOpen ? &address_ : nullptr);
}

void WebSocketSession::closeSocket() { beast::get_lowest_layer(ws_).close(); }

}  // namespace web
