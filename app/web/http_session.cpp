/*
 * Carries one connection through its requests: read the header, reserve room for the body, read
 * it, run the handler, write the reply, then start over or close. Each asynchronous step holds a
 * shared pointer to the session, so the session ends when no step is left. The stream is used only
 * on its strand; handlers that may block run on the pool, leave their reply in reply_ or file_,
 * and post back to the strand to have it written. A handler on the strand may instead take the
 * whole connection away, after which the session no longer touches the socket.
 */
#include "app/web/http_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "app/util/fd.hpp"
#include "app/util/panic_if.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kFirstByteRead = 4096;

// A file goes out in pieces of this size: 600 KiB becomes 256, 256 and 88.
constexpr std::size_t kFilePiece = std::size_t{256} * 1024;

// Hands the handler's reply to the session, which writes it once the handler
// has returned.
class SessionReplyChannel final : public ReplyChannel {
public:
    explicit SessionReplyChannel(HttpSession& session) : session_(session) {}
    // True means that the reply was kept, not that it was sent; a write error later shows up in
    // writeReply and closes the connection.
    bool Send(StringResponse& response) override {
        session_.KeepReply(response);
        return true;
    }
    bool SendFile(const FileReply& reply, bool keepAlive, int fd) override {
        return session_.KeepFileReply(reply, keepAlive, fd);
    }
    std::optional<HandedOver> TakeConnection() override { return session_.HandOver(); }

private:
    HttpSession& session_;
};

}  // namespace

HttpSession::HttpSession(ServerCore& core, tcp::socket socket, PeerTrust trust)
    : core_(core), stream_(std::move(socket)) {
    peer_.trust = trust;
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    if (const auto local = stream_.socket().local_endpoint(ec); !ec) {
        auto address = local.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        peer_.localIp = address.to_string();
    }
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        peer_.ip = remote.address().to_string();
        peer_.address = remote.address().is_v6() ? fmt::format("[{}]:{}", peer_.ip, remote.port())
                                                 : fmt::format("{}:{}", peer_.ip, remote.port());
    }
}

// Runs when the last pending step lets go of the session. onEnd_ is already empty if release() has
// reported the end before.
HttpSession::~HttpSession() {
    giveBackBody();
    if (onEnd_) onEnd_();
}

// Reserves the body's announced size from a budget that all connections share, and returns false
// when it does not fit. With a budget of 100 and 70 held, a body of 30 is let in and one of 40 is
// not.
bool HttpSession::holdBody() {
    const auto length = parser_->content_length();
    // Chunked: as much as a body may be.
    const std::size_t wanted =
        length ? static_cast<std::size_t>(*length) : (parser_->chunked() ? limits::kMaxBodyBytes : 0);
    // Nothing to hold, or more than a body may be: the parser refuses that (413).
    if (wanted == 0 || wanted > limits::kMaxBodyBytes) return true;
    std::size_t held = core_.bodyBytesHeld.load();
    // If another session changed the total in between, the exchange fails and loads the new value
    // into held, and the limit is checked again. Two sessions therefore cannot both take the last
    // room.
    do {
        if (held + wanted > core_.limits.maxBodyBytesHeld) return false;
    } while (!core_.bodyBytesHeld.compare_exchange_weak(held, held + wanted));
    bodyHeld_ = wanted;
    return true;
}

// Called from afterRequest, close and the destructor, whichever comes first; zeroing bodyHeld_
// keeps the same bytes from being subtracted twice.
void HttpSession::giveBackBody() {
    if (bodyHeld_ == 0) return;
    core_.bodyBytesHeld.fetch_sub(bodyHeld_);
    bodyHeld_ = 0;
}

// Empties onEnd_ before calling it, so the end is reported once even though the destructor looks
// at it too.
void HttpSession::release() {
    if (auto end = std::exchange(onEnd_, nullptr)) end();
}

void HttpSession::Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void HttpSession::readRequest() {
    // A parser serves one message only, so each request gets a new one, with its limits set again.
    // buffer_ stays, since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(limits::kMaxHeaderBytes);
    parser_->body_limit(limits::kMaxBodyBytes);
    if (firstRequest_ || buffer_.size() > 0) {
        readHeader();
        return;
    }
    // Between requests the connection may idle longer than a header may take.
    stream_.expires_after(core_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstByteRead),
                            beast::bind_front_handler(&HttpSession::onFirstByte, shared_from_this()));
}

void HttpSession::onFirstByte(beast::error_code ec, std::size_t bytes) {
    // The client left or the idle time ran out; no request has begun, so there is nothing to
    // answer.
    if (ec) return close();
    buffer_.commit(bytes);
    readHeader();
}

void HttpSession::readHeader() {
    // The header's clock runs from the connection, or the request's first byte.
    if (firstRequest_ || buffer_.size() > 0) stream_.expires_after(core_.limits.headerTimeout);
    firstRequest_ = false;
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
}

void HttpSession::onHeader(beast::error_code ec, std::size_t) {
    if (ec) {
        if (!refuseUnreadable(ec)) close();
        return;
    }
    // Refused before a byte of the body is read: nothing of it is held.
    if (!holdBody()) {
        refuse(http::status::service_unavailable, "503 Service Unavailable\n");
        return;
    }
    // The interim response is shared with the completion handler because it must live until the
    // write is done. Without the header, onContinue is called directly, as if that write had
    // succeeded.
    if (parser_->get()[http::field::expect] == "100-continue") {
        // Clients that ask first wait for this before they send the body.
        auto goOn = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        stream_.expires_after(core_.limits.sendTimeout);
        http::async_write(stream_, *goOn,
                          [self = shared_from_this(), goOn](beast::error_code writeError, std::size_t written) {
                              self->onContinue(writeError, written);
                          });
        return;
    }
    onContinue({}, 0);
}

void HttpSession::onContinue(beast::error_code ec, std::size_t) {
    if (ec) return close();
    stream_.expires_after(core_.limits.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onBody, shared_from_this()));
}

void HttpSession::onBody(beast::error_code ec, std::size_t) {
    if (ec) {
        if (!refuseUnreadable(ec)) close();
        return;
    }
    // No deadline applies while the handler works; each write sets its own.
    stream_.expires_never();
    startHandler();
}

// Returns true when an error reply is on its way, after which refuse() closes the connection; on
// false the caller has to close it. Of the parser's errors, end_of_stream and partial_message mean
// that the client hung up, so they get no reply, and neither do socket errors or timeouts, which
// belong to other categories.
bool HttpSession::refuseUnreadable(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
        refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n");
    } else if (ec == http::error::body_limit) {
        refuse(http::status::payload_too_large, "413 Request Entity Too Large\n");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refuse(http::status::bad_request, "400 Bad Request\n");
    } else {
        return false;
    }
    return true;
}

void HttpSession::refuse(http::status status, std::string body) {
    auto response = std::make_shared<StringResponse>(status, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = std::move(body);
    // Part of the request may still be unread, so the connection cannot be used for another one
    // and is closed whether or not the write succeeds.
    response->keep_alive(false);
    response->prepare_payload();
    stream_.expires_after(core_.limits.sendTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) { self->close(); });
}

void HttpSession::startHandler() {
    // Shared because the pool takes its work as a std::function, which must be copyable, and
    // because the request has to outlive this call.
    auto request = std::make_shared<const Request>(parser_->release());
    parser_.reset();
    if (core_.refusing || (core_.admit && !core_.admit())) {
        refuse(http::status::service_unavailable, "503 Service Unavailable\n");
        return;
    }
    // Set before the handler starts: from here until afterRequest, Shutdown only notes that the
    // session is stopping and leaves the closing to afterRequest.
    handling_ = true;
    if (RunsOn(core_, *request) == Runs::OnIoThread) {
        writeReply(serve(*request));
        return;
    }
    // The handler may block (a folder walk, an image's lock): never on an I/O
    // thread. With every thread of the pool busy, it waits for one.
    onPool([self = shared_from_this(), request] {
        const bool keepOpen = self->serve(*request);
        // Back to the strand, as the stream must not be touched from a pool thread.
        asio::post(self->stream_.get_executor(), [self, keepOpen] { self->writeReply(keepOpen); });
    });
}

void HttpSession::onPool(std::function<void()> work) {
    // While the pool works, the connection may have no operation pending, and run() could return
    // before the result is posted. The guard goes away with this lambda, after work() has posted.
    core_.handlers.Post([busy = asio::make_work_guard(stream_.get_executor()), work = std::move(work)] { work(); });
}

// Returns whether the connection may stay open. It may run on a pool thread and fill reply_ or
// file_ without a lock, because the strand leaves both alone until writeReply.
bool HttpSession::serve(const Request& request) {
    SessionReplyChannel channel(*this);
    return ServeRequest(core_, request, peer_, channel);
}

void HttpSession::KeepReply(StringResponse& response) { reply_.emplace(std::move(response)); }

bool HttpSession::KeepFileReply(const FileReply& reply, bool keepAlive, int fd) {
    // The handler closes its file when it returns; the reply goes on after.
    util::Fd file(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file.Valid()) return false;
    auto send = std::make_unique<FileSend>();
    // The head lives in the heap-allocated FileSend because the serializer refers to it across
    // several asynchronous steps.
    send->head = http::response<http::empty_body>{static_cast<http::status>(reply.status), 11};
    send->head.keep_alive(keepAlive);
    if (!reply.contentType.empty()) send->head.set(http::field::content_type, reply.contentType);
    if (!reply.lastModified.empty()) send->head.set(http::field::last_modified, reply.lastModified);
    if (!reply.contentRange.empty()) send->head.set(http::field::content_range, reply.contentRange);
    // A 304 carries no body, so no length is announced for it. Otherwise offset and length select
    // the part to send: offset 100 and length 50 give bytes 100 to 149.
    if (reply.status != 304) {
        send->head.set(http::field::accept_ranges, "bytes");
        send->head.content_length(reply.length);
        send->offset = reply.offset;
        send->remaining = reply.length;
    }
    send->file = std::move(file);
    file_ = std::move(send);
    return true;
}

void HttpSession::writeReply(bool keepOpen) {
    if (handedOver_) return afterRequest(false);
    if (reply_) {
        stream_.expires_after(core_.limits.sendTimeout);
        // The response stays in the member while it is being written, since the write only refers
        // to it. After an error the connection is not reused, whatever the handler asked for.
        http::async_write(stream_, *reply_, [self = shared_from_this(), keepOpen](beast::error_code ec, std::size_t) {
            self->reply_.reset();
            self->afterRequest(keepOpen && !ec);
        });
        return;
    }
    if (file_) return writeFileHead(keepOpen);
    afterRequest(keepOpen);
}

void HttpSession::writeFileHead(bool keepOpen) {
    file_->serializer.emplace(file_->head);
    stream_.expires_after(core_.limits.sendTimeout);
    // Sends the header alone; the file's bytes follow as plain writes, counted against the
    // announced length.
    http::async_write_header(stream_, *file_->serializer,
                             [self = shared_from_this(), keepOpen](beast::error_code ec, std::size_t) {
                                 if (ec) return self->afterRequest(false);
                                 self->readPiece(keepOpen);
                             });
}

void HttpSession::readPiece(bool keepOpen) {
    if (file_->remaining == 0) return afterRequest(keepOpen);
    // A slow disk holds up a thread of the pool, never an I/O thread.
    onPool([self = shared_from_this(), keepOpen] {
        FileSend& send = *self->file_;
        if (send.piece.empty()) send.piece.resize(kFilePiece);
        // The last piece is cut to what remains, so no more than the announced length is sent even
        // if the file has grown.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(send.remaining, send.piece.size()));
        const ssize_t got =
            util::ReadAt(send.file.Get(), std::span<char>(send.piece.data(), want), static_cast<off_t>(send.offset));
        asio::post(self->stream_.get_executor(), [self, keepOpen, got] { self->writePiece(keepOpen, got); });
    });
}

void HttpSession::writePiece(bool keepOpen, std::int64_t got) {
    // A file that shrank under us cannot fill the length we announced.
    if (got <= 0) return afterRequest(false);
    // The clock starts anew for each piece, so the timeout limits a stalled client, not the length
    // of the whole transfer.
    stream_.expires_after(core_.limits.sendTimeout);
    asio::async_write(stream_, asio::buffer(file_->piece.data(), static_cast<std::size_t>(got)),
                      [self = shared_from_this(), keepOpen, got](beast::error_code ec, std::size_t) {
                          if (ec) return self->afterRequest(false);
                          // Advances by what was really read: a short read only means another
                          // round, and remaining reaches 0 exactly at the announced length.
                          self->file_->offset += static_cast<std::uint64_t>(got);
                          self->file_->remaining -= static_cast<std::uint64_t>(got);
                          self->readPiece(keepOpen);
                      });
}

// The common end of each handled request. The body's share is given back before the next request
// reserves its own.
void HttpSession::afterRequest(bool keepOpen) {
    handling_ = false;
    reply_.reset();
    file_.reset();
    giveBackBody();
    if (handedOver_) return;
    if (keepOpen && !stopping_) {
        readRequest();
    } else {
        close();
    }
}

void HttpSession::Shutdown() {
    // Called from the listener's strand, so it moves to the session's own before it looks at
    // handling_.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        self->stopping_ = true;
        // A request being handled still gets its reply; the connection closes after it.
        if (!self->handling_) self->close();
    });
}

void HttpSession::close() {
    giveBackBody();
    if (handedOver_) return;
    beast::error_code ec;
    // Ends the sending side first, so that the client sees an orderly end after the last reply.
    // The error is ignored because the peer may be gone already.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
}

std::optional<HandedOver> HttpSession::HandOver() {
    // Only the strand may touch the stream: a handler that takes the
    // connection runs on it.
    const auto* strand = stream_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
    util::PanicIf(strand == nullptr || !strand->running_in_this_thread(),
                  std::string_view("a connection is handed over off its strand"));
    // Nothing to give when the connection was already taken or has been closed.
    if (handedOver_ || !stream_.socket().is_open()) return std::nullopt;
    handedOver_ = true;
    // Frees the listener's place now, so a connection that was handed over no longer counts
    // towards the limit.
    release();
    stream_.expires_never();
    // The client may have sent more right behind its request; those bytes have left the socket
    // already and would be lost to the new owner unless they go along.
    std::string bytesRead(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return HandedOver{stream_.release_socket(), std::move(bytesRead), {}};
}

}  // namespace web
