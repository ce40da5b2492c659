#pragma once
// Accepts connections and starts a session for each, as long as fewer than
// the limit are open; beyond it, new clients wait in the system's queue until
// one ends. Runs on its own strand of the server's I/O context; never blocks.
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "app/util/error.hpp"
#include "app/web/server_core.hpp"

namespace web {

class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    // onFailure: accepting failed for good; called once, on an I/O thread.
    HttpListener(ServerCore& core, boost::asio::ip::tcp::acceptor acceptor, std::function<void(util::Error)> onFailure);
    void Run();

private:
    void accept();
    void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    void sessionEnded();

    ServerCore& core_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::function<void(util::Error)> onFailure_;
    std::chrono::milliseconds backoff_{5};
    // Touched only on the strand.
    std::size_t open_ = 0;
    bool accepting_ = false;
};

}  // namespace web
