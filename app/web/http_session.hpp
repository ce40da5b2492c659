#pragma once
// One HTTP connection. The session does only I/O, all of it asynchronous on
// its own strand and each step under its timer: it reads a request, gives it
// to its handler (on the server's handler pool, or on the strand itself for a
// route that never blocks), writes the reply the handler made once the
// handler has returned, then reads the next request or closes. No thread
// waits for a write: a file goes out a piece at a time, each piece read on
// the pool and written from the strand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/util/fd.hpp"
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

    // For the handler, through its reply channel: each keeps the reply to
    // write once the handler has returned.
    void KeepReply(StringResponse& response);
    // False when the file cannot be kept open for the reply.
    bool KeepFileReply(const FileReply& reply, bool keepAlive, int fd);
    // Takes the connection out of the session for good; only from a handler
    // that runs on the strand.
    std::optional<HandedOver> HandOver();

private:
    // A reply whose body is a stretch of a file, on its way.
    struct FileSend {
        boost::beast::http::response<boost::beast::http::empty_body> head;
        std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> serializer;
        util::Fd file;
        std::uint64_t offset = 0;
        std::uint64_t remaining = 0;
        std::string piece;
    };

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
    // Runs the pipeline; where it runs, the strand does nothing else for
    // this session until the reply is written.
    bool serve(const Request& request);
    // On the strand, once the handler has returned.
    void writeReply(bool keepOpen);
    void writeFileHead(bool keepOpen);
    void readPiece(bool keepOpen);
    void writePiece(bool keepOpen, std::int64_t got);
    void afterRequest(bool keepOpen);
    // Runs work on the handler pool; the I/O context keeps running for it
    // meanwhile (its completions post back to the strand).
    void onPool(std::function<void()> work);
    void close();
    // Runs onEnd_ now, once.
    void release();
    // Takes room for this request's body from the server's budget; false
    // when there is none. Given back by giveBackBody.
    bool holdBody();
    void giveBackBody();

    ServerCore& core_;
    boost::beast::tcp_stream stream_;
    std::function<void()> onEnd_;
    Peer peer_;
    // Touched only on the strand, or by the handler while the strand does
    // nothing for this session (between reading a request and the handler's
    // end, when the pool posts back to the strand).
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<StringResponse> reply_;
    std::unique_ptr<FileSend> file_;
    bool firstRequest_ = true;
    bool handedOver_ = false;
    bool handling_ = false;  // a request is being handled or its reply written
    bool stopping_ = false;
    std::size_t bodyHeld_ = 0;  // bytes of the server's body budget this request holds
};

}  // namespace web
