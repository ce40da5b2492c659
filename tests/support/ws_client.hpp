#pragma once
// A blocking WebSocket client for tests: connects to /ws on loopback with an
// Origin header, as the front end does, and reads text frames. Beast stays
// out of this header; a test that works the stream itself includes
// ws_client_stream.hpp.
#include <chrono>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

namespace testing_support {

class WsStream;

class WsClient {
public:
    // target: "/ws?events=all" for every event.
    explicit WsClient(int port, const std::string& target = "/ws");
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    std::string Read();
    // Reads until the connection ends; the error that ended it, or timed_out
    // when it does not end within the deadline. Pings are answered meanwhile.
    boost::system::error_code ReadUntilEnd(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // The local address, as the service logs it ("ip:port").
    std::string Address() const;
    WsStream& Stream() { return *stream_; }

private:
    struct Io;
    std::unique_ptr<Io> io_;
    std::unique_ptr<WsStream> stream_;
};

}  // namespace testing_support
