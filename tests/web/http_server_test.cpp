// What one client may hold of the server: in-process servers with short
// limits, and raw connections that misbehave.
#include "app/web/http_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/util/fd.hpp"
#include "app/util/panic_if.hpp"
#include "app/web/context.hpp"
#include "app/web/info.hpp"
#include "app/web/server_core.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

class DiscardWriter final : public util::LogWriter {
public:
    bool Write(std::string_view) override { return true; }
};

// A server of the test's own; it stops, and its threads are joined, when
// the test ends.
struct Server {
    util::LogBackend log;
    std::atomic<int> counted{0};
    std::mutex mutex;  // guards handlersDone
    std::condition_variable handlerDone;
    int handlersDone = 0;
    std::unique_ptr<web::HttpServer> http;
    int port = 0;

    // Waits until count handlers have returned; false on timeout.
    bool WaitForHandlers(int count) {
        std::unique_lock lock(mutex);
        return handlerDone.wait_for(lock, 10s, [&] { return handlersDone >= count; });
    }
};

std::unique_ptr<Server> StartServer(web::limits::ServerLimits limits, std::function<bool()> admit = {}) {
    auto server = std::make_unique<Server>();
    server->log.Configure(util::Level::Info, std::make_unique<DiscardWriter>());
    web::Router router;
    router.Handle("GET", "/info", "Info", web::Info);
    router.Handle("GET", "/count", "Count", [state = server.get()](web::Context& context) {
        context.Text(200, "text/plain", std::to_string(++state->counted));
    });
    router.Handle("GET", "/big", "Big", [state = server.get()](web::Context& context) {
        context.Text(200, "text/plain", std::string(std::size_t{64} << 20, 'b'));
        {
            const std::scoped_lock lock(state->mutex);
            ++state->handlersDone;
        }
        state->handlerDone.notify_all();
    });
    server->http = std::make_unique<web::HttpServer>(std::move(router), web::HostGuard("127.0.0.1"), server->log,
                                                     limits, std::move(admit));
    util::PanicIf(server->http->Listen("127.0.0.1", 0));
    server->port = server->http->Port();
    server->http->Start();
    return server;
}

web::limits::ServerLimits Short() {
    web::limits::ServerLimits limits;
    limits.headerTimeout = 300ms;
    limits.idleTimeout = 300ms;
    limits.bodyTimeout = 300ms;
    limits.sendTimeout = 300ms;
    return limits;
}

using testing_support::RawConnection;
using testing_support::ReadEnd;

const std::string kInfo = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(HttpServer, ClosesAConnectionWhoseRequestDoesNotArriveInTime) {
    const auto server = StartServer(Short());
    const struct {
        std::string name, sent;
    } cases[] = {
        {"nothing at all", ""},
        {"half a header", "GET /info HTTP/1.1\r\nHo"},
        {"a header and half a body", "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(server->port);
        if (!c.sent.empty()) client.Send(c.sent);
        const auto [received, ended] = client.ReadToEnd();
        EXPECT_EQ(ended, ReadEnd::Closed);
        EXPECT_EQ(received, "");
    }
}

TEST(HttpServer, ClosesAKeptAliveConnectionThatIdles) {
    const auto server = StartServer(Short());
    RawConnection client(server->port);
    client.Send(kInfo);
    const auto [received, ended] = client.ReadToEnd();
    EXPECT_EQ(ended, ReadEnd::Closed);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u) << received;
}

TEST(HttpServer, GivesUpAReplyTheClientDoesNotTake) {
    web::limits::ServerLimits limits = Short();
    limits.maxConnections = 1;
    const auto server = StartServer(limits);
    RawConnection client(server->port);
    client.SetReceiveBuffer(4096);
    client.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The handler has made its reply and returned; the client reads nothing.
    EXPECT_TRUE(server->WaitForHandlers(1));
    // The one connection the server takes is given up when its reply is not
    // taken in time: only then is the next client served.
    RawConnection next(server->port);
    next.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto [received, ended] = next.ReadToEnd();
    EXPECT_EQ(ended, ReadEnd::Closed);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u) << received;
}

TEST(HttpServer, BeyondTheConnectionLimitClientsWaitForOneToEnd) {
    web::limits::ServerLimits limits;
    limits.maxConnections = 2;
    const auto server = StartServer(limits);
    RawConnection first(server->port);
    RawConnection second(server->port);
    // Both are served, so both count.
    for (RawConnection* held : {&first, &second}) {
        held->Send(kInfo);
        EXPECT_EQ(held->ReadExactly(15), "HTTP/1.1 200 OK");
    }
    RawConnection third(server->port);
    third.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto answer = std::async(std::launch::async, [&third] { return third.ReadToEnd(); });
    // Nobody takes the third connection from the system's queue.
    EXPECT_TRUE(testing_support::WaitUntil([&server, &answer] {
        return server->http->HeldAtLimit() >= 1 || answer.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "served beyond the limit";
    EXPECT_EQ(server->http->HeldAtLimit(), 1u);
    first.Close();
    const auto [received, ended] = answer.get();
    EXPECT_EQ(ended, ReadEnd::Closed);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u) << received;
}

// After a flood, the system's queue holds connections whose clients have
// given up and gone: what they sent is never acted on.
TEST(HttpServer, AConnectionItsClientHasClosedIsDroppedUnserved) {
    web::limits::ServerLimits limits;
    limits.maxConnections = 1;
    const auto server = StartServer(limits);
    RawConnection holder(server->port);
    holder.Send(kInfo);
    ASSERT_EQ(holder.ReadExactly(15), "HTTP/1.1 200 OK");
    // Waits in the queue behind the holder, then its client goes.
    RawConnection gone(server->port);
    gone.Send("GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    gone.Close();
    holder.Close();
    RawConnection next(server->port);
    next.Send("GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto [received, ended] = next.ReadToEnd();
    EXPECT_EQ(ended, ReadEnd::Closed);
    EXPECT_NE(received.find("\r\n\r\n1"), std::string::npos) << received;
    EXPECT_EQ(server->counted.load(), 1);
}

// Request bodies held at once share one budget across connections: a body
// that would pass it is refused before it is read, and once room is back the
// next is taken.
TEST(HttpServer, BodiesBeyondTheirSharedBudgetAreRefusedBeforeTheyAreRead) {
    web::limits::ServerLimits limits;
    limits.maxBodyBytesHeld = 1000;
    const auto server = StartServer(limits);
    const auto post = [](std::size_t length, const std::string& more = {}) {
        return "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + more +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // Holds 800 bytes of the budget while its body is still to come: the
    // server asks for the body once it has taken the room for it.
    RawConnection holder(server->port);
    holder.Send(post(800, "Expect: 100-continue\r\n"));
    ASSERT_EQ(holder.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    RawConnection refused(server->port);
    refused.Send(post(300) + std::string(300, 'x'));
    const auto [answer, ended] = refused.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    holder.Send(std::string(800, 'x'));
    EXPECT_EQ(holder.ReadToEnd().received.rfind("HTTP/1.1 404", 0), 0u);
    RawConnection next(server->port);
    next.Send(post(300) + std::string(300, 'x'));
    EXPECT_EQ(next.ReadToEnd().received.rfind("HTTP/1.1 404", 0), 0u);
}

TEST(HttpServer, ARequestTheServerCannotTakeFailsAlone) {
    std::atomic<int> calls{0};
    // The server cannot take the first request.
    const auto server = StartServer({}, [&calls] { return calls++ != 0; });
    const auto refused = testing_support::Get(server->port, "/info");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "503 Service Unavailable\n");
    EXPECT_EQ(testing_support::Get(server->port, "/info").status, 200u);
}

// Handlers that block hold a thread of the pool each: beyond the pool's
// threads, requests wait in its queue (none is refused), while the routes
// that answer from memory are served on the I/O threads meanwhile.
TEST(HttpServer, BlockingHandlersShareAPoolAndTheRestWaitInItsQueue) {
    util::LogBackend log;
    log.Configure(util::Level::Info, std::make_unique<DiscardWriter>());
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int peak = 0;
    bool released = false;
    web::Router router;
    router.Handle("GET", "/info", "Info", web::Info, web::Runs::OnIoThread);
    router.Handle("GET", "/block", "Block", [&](web::Context& context) {
        {
            std::unique_lock lock(mutex);
            peak = std::max(peak, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --running;
        }
        context.Text(200, "text/plain", "done");
    });
    web::HttpServer http(std::move(router), web::HostGuard("127.0.0.1"), log);
    util::PanicIf(http.Listen("127.0.0.1", 0));
    const int port = http.Port();
    http.Start();
    constexpr int kRequests = static_cast<int>(web::kHandlerThreads) + 3;
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.push_back(std::make_unique<RawConnection>(port));
        clients.back()->Send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == static_cast<int>(web::kHandlerThreads); }));
    }
    EXPECT_EQ(testing_support::Get(port, "/info").status, 200u);
    // The pool's threads are made as the handlers are posted: their number
    // is final once the rest wait in its queue.
    const std::size_t waiting = kRequests - web::kHandlerThreads;
    EXPECT_TRUE(testing_support::WaitUntil([&] { return http.HandlersQueued() == waiting; }, 10s))
        << http.HandlersQueued() << " queued";
    EXPECT_EQ(http.HandlerThreads(), web::kHandlerThreads);
    {
        const std::scoped_lock lock(mutex);
        EXPECT_EQ(running, static_cast<int>(web::kHandlerThreads)) << "more handlers than the pool has threads";
        released = true;
    }
    changed.notify_all();
    for (auto& client : clients) {
        const auto [received, ended] = client->ReadToEnd();
        EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u) << received;
    }
    const std::scoped_lock lock(mutex);
    EXPECT_EQ(peak, static_cast<int>(web::kHandlerThreads));
}

// A file goes out a piece at a time (each read on the pool, written from the
// I/O thread): whole when it is larger than a piece, and cut short, the
// connection closed, when it holds less than the reply announced.
TEST(HttpServer, SendsAFileInPiecesAndCutsShortOneThatHoldsLessThanAnnounced) {
    const testing_support::TempDir dir;
    std::string bytes(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
    bytes += "the end";
    testing_support::WriteFile(dir / "big.bin", bytes);
    util::LogBackend log;
    log.Configure(util::Level::Info, std::make_unique<DiscardWriter>());
    web::Router router;
    router.Handle("GET", "/file/:extra", "File", [&](web::Context& context) {
        const util::Fd file(::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC));
        web::FileReply reply;
        reply.contentType = "application/octet-stream";
        reply.length = bytes.size() + std::stoul(context.Param("extra"));
        context.SendFileRange(reply, file.Get());
    });
    web::HttpServer http(std::move(router), web::HostGuard("127.0.0.1"), log);
    util::PanicIf(http.Listen("127.0.0.1", 0));
    const int port = http.Port();
    http.Start();
    const struct {
        std::string_view name;
        std::size_t extra;
    } cases[] = {{"whole", 0}, {"announced longer", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        // Kept alive: only a reply cut short closes the connection.
        client.Send("GET /file/" + std::to_string(c.extra) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (c.extra == 0) {
            const std::string head = client.ReadThrough("\r\n\r\n");
            EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos) << head;
            EXPECT_TRUE(client.ReadExactly(bytes.size()) == bytes);
            continue;
        }
        const auto [received, ended] = client.ReadToEnd();
        EXPECT_EQ(ended, ReadEnd::Closed);
        const auto bodyStart = received.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos);
        EXPECT_TRUE(received.substr(bodyStart + 4) == bytes);
    }
}

}  // namespace
