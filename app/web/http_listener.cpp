/*
 * Keeps at most one accept pending and turns each admitted connection into a session that runs on
 * a strand of its own. Unless the listener is stopped or accepting fails for good, control comes
 * back to accept(): right after a session starts or a peer is refused, after a pause when
 * resources ran short, and when a session ends. The session table and the flags are touched on the
 * listener's strand, so calls from other threads are dispatched or posted there first.
 */
#include "app/web/http_listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "app/web/http_session.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

bool IsTemporaryAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

HttpListener::HttpListener(ServerCore& core, tcp::acceptor acceptor, std::function<void(util::Error)> onFailure)
    : core_(core),
      strand_(asio::make_strand(core.ioc)),
      acceptor_(std::move(acceptor)),
      retry_(strand_),
      onFailure_(std::move(onFailure)),
      gate_(core.log, ::geteuid()) {}

void HttpListener::Run() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->accept(); });
}

std::future<void> HttpListener::Stop() {
    auto closed = std::make_shared<std::promise<void>>();
    auto ready = closed->get_future();
    // An I/O thread fulfils the future, so waiting on it needs the context to be running. A second
    // call does no harm: the acceptor is already closed.
    asio::dispatch(strand_, [self = shared_from_this(), closed] {
        self->stopped_ = true;
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
        for (const auto& [number, open] : self->sessions_) {
            if (auto session = open.session.lock()) session->Shutdown();
        }
        closed->set_value();
    });
    return ready;
}

// A session can end while an accept is pending or the retry timer runs, so callers may overlap;
// accepting_ keeps a second accept from starting.
void HttpListener::accept() {
    // At the limit, clients wait in the system's queue until one leaves.
    if (stopped_ || accepting_) return;
    if (sessions_.size() >= core_.limits.maxConnections) {
        core_.heldAtLimit.fetch_add(1);
        return;
    }
    accepting_ = true;
    // The new socket gets a strand of its own; this completion runs on ours.
    acceptor_.async_accept(
        asio::make_strand(core_.ioc),
        asio::bind_executor(strand_, beast::bind_front_handler(&HttpListener::onAccept, shared_from_this())));
}

void HttpListener::onAccept(beast::error_code ec, tcp::socket socket) {
    accepting_ = false;
    if (stopped_) return;
    if (ec) {
        if (!IsTemporaryAcceptError(ec)) {
            onFailure_(util::Error(fmt::format("accept: {}", ec.message()), ec));
            return;
        }
        // Out of descriptors or memory for a moment: back off, as servers do.
        retry_.expires_after(backoff_);
        // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000 ms, because 1280 is
        // cut to the cap.
        backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
        return;
    }
    backoff_ = std::chrono::milliseconds(5);
    // The programs we start must not inherit a client's connection.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const Admission admission = gate_.Admit(socket.native_handle());
    // Refused: the socket closes here, and nothing it sent has been read.
    if (admission == Admission::Refused ||
        (admission == Admission::NeedsToken && tokenSessions() >= core_.limits.maxConnections / 2)) {
        // Peers that need a token get at most half the places: with a limit of 10, a sixth is
        // turned away while five are open.
        return accept();
    }
    auto session = std::make_shared<HttpSession>(
        core_, std::move(socket), admission == Admission::SameAccount ? PeerTrust::SameAccount : PeerTrust::NeedsToken);
    const std::uint64_t number = ++sessionsMade_;
    // This may run in the session's destructor on another thread, hence the post to our strand.
    session->OnEnd([self = shared_from_this(), number] {
        asio::post(self->strand_, [self, number] { self->sessionEnded(number); });
    });
    // Held weakly: a strong reference would keep the session from being destroyed, and so from
    // reporting its end.
    sessions_.emplace(number, OpenSession{session, admission});
    session->Start();
    accept();
}

std::size_t HttpListener::tokenSessions() const {
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) {
        return entry.second.admission == Admission::NeedsToken;
    }));
}

void HttpListener::sessionEnded(std::uint64_t session) {
    sessions_.erase(session);
    accept();
}

}  // namespace web
