#pragma once
// One HTTP connection. The session only does I/O, all of it asynchronous on
// its own strand and each step under its timer: it reads a request, starts a
// thread that runs the request's handler, and writes what that thread asks
// it to write, then reads the next request or closes. The handler's thread
// blocks on these writes; the I/O threads never block.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/web/context.hpp"
#include "app/web/reply_channel.hpp"
#include "app/web/request.hpp"
#include "app/web/request_pipeline.hpp"
#include "app/web/server_core.hpp"

namespace web {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(ServerCore& core, boost::asio::ip::tcp::socket socket, PeerTrust trust);
    // onEnd runs once the connection no longer counts as an HTTP connection:
    // when the session is destroyed, or when it hands the connection over
    // (a WebSocket counts with the live channel from then on). Set before Start.
    void OnEnd(std::function<void()> onEnd) { onEnd_ = std::move(onEnd); }
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void Start();
    // For a stop: closes the connection, at once when it waits for a request,
    // else once the request being handled has its reply.
    void Shutdown();

    // For the handler's thread: each blocks until the bytes are written (or
    // the client failed to take them in time); false when they were not.
    bool Write(StringResponse& response);
    bool WriteHead(boost::beast::http::response<boost::beast::http::empty_body>& head);
    bool WriteBytes(std::string_view bytes);
    // Takes the connection out of the session for good.
    std::optional<HandedOver> HandOver();

private:
    void readRequest();
    void onFirstByte(boost::beast::error_code ec, std::size_t bytes);
    void readHeader();
    void onHeader(boost::beast::error_code ec, std::size_t bytes);
    void onContinue(boost::beast::error_code ec, std::size_t bytes);
    void onBody(boost::beast::error_code ec, std::size_t bytes);
    // A request that cannot be read is answered plainly, then the connection closes.
    bool refuseUnreadable(const boost::beast::error_code& ec);
    void refuse(boost::beast::http::status status, std::string body);
    void startHandler();
    void serve(const Request& request);
    void afterRequest(bool keepOpen);
    void close();
    // Runs onEnd_ now, once.
    void release();
    // Takes room for this request's body from the server's budget; false
    // when there is none. Given back by giveBackBody.
    bool holdBody();
    void giveBackBody();
    // Runs step on the strand and waits for the value it hands to done.
    template <class Result, class Step>
    Result onStrand(Step step);

    ServerCore& core_;
    boost::beast::tcp_stream stream_;
    std::function<void()> onEnd_;
    Peer peer_;
    // Touched only on the strand, or by the handler's thread while the
    // strand does nothing for this session (between reading a request and
    // the handler's end).
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool firstRequest_ = true;
    bool handedOver_ = false;
    bool handling_ = false;  // a handler's thread runs for this connection
    bool stopping_ = false;
    std::size_t bodyHeld_ = 0;  // bytes of the server's body budget this request holds
};

}  // namespace web
