#pragma once
// Accepts connections and starts a session for each, as long as fewer than
// the limit are open; beyond it, new clients wait in the system's queue until
// one ends. Before a session starts, the peer gate decides whether the peer
// may speak at all. Runs on its own strand of the server's I/O context; never
// blocks (the gate asks the kernel, which answers at once).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "app/util/error.hpp"
#include "app/web/peer_gate.hpp"
#include "app/web/server_core.hpp"

namespace web {

class HttpSession;

class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    // onFailure: accepting failed for good; called once, on an I/O thread.
    HttpListener(ServerCore& core, boost::asio::ip::tcp::acceptor acceptor, std::function<void(util::Error)> onFailure);
    void Run();
    // Closes the listening socket and shuts every open session down; ready
    // once the socket is closed.
    std::future<void> Stop();

private:
    void accept();
    void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    void sessionEnded(std::uint64_t session);
    std::size_t tokenSessions() const;

    ServerCore& core_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::function<void(util::Error)> onFailure_;
    std::chrono::milliseconds backoff_{5};
    // Touched only on the strand.
    PeerGate gate_;
    struct OpenSession {
        std::weak_ptr<HttpSession> session;
        Admission admission;
    };
    std::unordered_map<std::uint64_t, OpenSession> sessions_;
    std::uint64_t sessionsMade_ = 0;
    bool accepting_ = false;
    bool stopped_ = false;
};

}  // namespace web
