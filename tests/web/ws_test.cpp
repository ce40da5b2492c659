// The live event channel end to end: an in-process HTTP server routes GET /ws
// to a hub of the test's own, and real WebSocket clients talk to it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/task/task_manager.hpp"
#include "app/util/panic_if.hpp"
#include "app/web/context.hpp"
#include "app/web/http_server.hpp"
#include "app/web/limits.hpp"
#include "app/web/ws.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/socket_deadline.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/ws_client_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing_support::LogCapture;

// ---------------------------------------------------------------- the server

// The hub that the test server's /ws route serves; each test publishes its own.
std::atomic<web::EventHub*> publishedHub{nullptr};

class DiscardWriter final : public util::LogWriter {
public:
    bool Write(std::string_view) override { return true; }
};

struct TestServer {
    util::LogBackend requestLog;
    std::unique_ptr<web::HttpServer> server;
    int port = 0;
};

// One server for the whole program; it stops when the program ends.
int ServerPort() {
    static TestServer server;
    static const TestServer* const instance = [] {
        TestServer* test = &server;
        test->requestLog.Configure(util::Level::Info, std::make_unique<DiscardWriter>());
        web::Router router;
        router.Handle(
            "GET", "/ws", "WebSocketAPI",
            [](web::Context& context) {
                web::EventHub* hub = publishedHub.load();
                if (hub == nullptr) {
                    context.Status(503);
                    return;
                }
                hub->WebSocketAPI(context);
            },
            web::Runs::OnIoThread);
        test->server =
            std::make_unique<web::HttpServer>(std::move(router), web::HostGuard("127.0.0.1"), test->requestLog);
        util::PanicIf(test->server->Listen("127.0.0.1", 0));
        test->port = test->server->Port();
        test->server->Start();
        return test;
    }();
    return instance->port;
}

// A hub of the test's own behind the server's /ws route. Destroying it ends
// the connections left open and waits until every session has left it.
class PublishedHub {
public:
    explicit PublishedHub(web::limits::WebSocketLimits wsLimits = {})
        : hub_(std::make_unique<web::EventHub>(wsLimits)) {
        publishedHub.store(hub_.get());
    }
    ~PublishedHub() { Stop(); }
    PublishedHub(const PublishedHub&) = delete;
    PublishedHub& operator=(const PublishedHub&) = delete;

    web::EventHub* operator->() { return hub_.get(); }
    void Stop() {
        publishedHub.store(nullptr);
        hub_.reset();
    }

private:
    std::unique_ptr<web::EventHub> hub_;
};

std::string Address(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// ---------------------------------------------------------------- the clients

using Client = testing_support::WsClient;

struct RawReply {
    unsigned status = 0;
    std::string versionHeader;  // Sec-WebSocket-Version
    std::string body;
};

struct Frame {
    bool fin = false;
    unsigned opcode = 0;
    std::string payload;
};

// A client that speaks the protocol by hand, to send handshakes Beast would
// not send and to see frames as they are on the wire.
class RawClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // receiveBuffer: a small value makes a client that stops reading fill up soon.
    explicit RawClient(int port, std::optional<int> receiveBuffer = std::nullopt) : socket_(ioc_) {
        socket_.open(tcp::v4());
        if (receiveBuffer) socket_.set_option(asio::socket_base::receive_buffer_size(*receiveBuffer));
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        port_ = port;
    }

    static Headers GoodHandshake() {
        return {{"Upgrade", "websocket"},
                {"Connection", "Upgrade"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                {"Sec-WebSocket-Version", "13"},
                {"Origin", fmt::format("http://localhost:{}", ServerPort())}};
    }

    // A masked text frame, as a client must send it.
    static std::string ClientTextFrame(const std::string& payload) {
        const std::string mask = "\x12\x34\x56\x78";
        std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
        frame += mask;
        for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        return frame;
    }

    // sendAlong: bytes written in the same write as the handshake.
    RawReply Handshake(const Headers& headers, const std::string& sendAlong = {}) {
        std::string request = fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_);
        for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
        request += "\r\n" + sendAlong;
        const testing_support::SocketDeadline deadline(socket_.native_handle(), std::chrono::seconds(30));
        asio::write(socket_, asio::buffer(request));
        http::response_parser<http::string_body> parser;
        // A 101 has no body: stop after the header so the frames stay ours.
        http::read_header(socket_, buffer_, parser);
        if (parser.get().result() != http::status::switching_protocols) http::read(socket_, buffer_, parser);
        const auto& response = parser.get();
        return {response.result_int(), std::string{response[http::field::sec_websocket_version]}, response.body()};
    }

    Frame ReadFrame() {
        const std::string head = Take(2);
        Frame frame;
        frame.fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
        frame.opcode = static_cast<unsigned char>(head[0]) & 0x0F;
        // The server never masks what it sends.
        EXPECT_EQ(static_cast<unsigned char>(head[1]) & 0x80, 0);
        std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra > 0) {
            length = 0;
            for (const char byte : Take(extra)) length = (length << 8) | static_cast<unsigned char>(byte);
        }
        frame.payload = Take(static_cast<std::size_t>(length));
        return frame;
    }

    // Reads whatever arrives until the connection ends: the error that ended
    // it, or timed_out when it does not end.
    beast::error_code ReadUntilEnd() {
        const testing_support::SocketDeadline deadline(socket_.native_handle(), std::chrono::seconds(30));
        std::vector<char> chunk(64 * 1024);
        beast::error_code ended;
        while (!ended) socket_.read_some(asio::buffer(chunk), ended);
        return deadline.Expired() ? beast::error_code(asio::error::timed_out) : ended;
    }

    std::string Address() const { return ::Address(socket_.local_endpoint()); }

private:
    std::string Take(std::size_t count) {
        const testing_support::SocketDeadline deadline(socket_.native_handle(), std::chrono::seconds(30));
        if (buffer_.size() < count) {
            asio::read(socket_, buffer_.prepare(count - buffer_.size()));
            buffer_.commit(count - buffer_.size());
        }
        std::string bytes(static_cast<const char*>(buffer_.data().data()), count);
        buffer_.consume(count);
        return bytes;
    }

    asio::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    int port_ = 0;
};

// Compares texts that may be large without printing them whole.
testing::AssertionResult SameText(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; they differ from byte " << differ << ": \""
                                       << got.substr(static_cast<std::size_t>(differ), 60) << "\" against \""
                                       << want.substr(static_cast<std::size_t>(differ), 60) << "\"";
}

web::Event NumberedEvent(std::int64_t number, std::size_t padding = 0) {
    return {{"event", "TEST"}, {"number", number}, {"padding", std::string(padding, 'x')}};
}

// ---------------------------------------------------------------- event forms

TEST(EventText, PrintsTheMapInNameOrder) {
    const struct {
        std::string_view name;
        web::Event event;
        std::string_view want;
    } cases[] = {
        {"empty", {}, "map[]"},
        {"start", {{"id", "1"}, {"event", "COMPRESS_START"}}, "map[event:COMPRESS_START id:1]"},
        {"success",
         {{"id", "12"}, {"event", "COMPRESS_SUCCESS"}, {"compressedSize", std::int64_t{123}}},
         "map[compressedSize:123 event:COMPRESS_SUCCESS id:12]"},
        {"text with blanks", {{"error", "disk full: no space"}}, "map[error:disk full: no space]"},
        {"negative number", {{"n", std::int64_t{-5}}}, "map[n:-5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web::EventText(c.event), c.want);
    }
}

TEST(EventJSON, IsCompactWithNamesInByteOrder) {
    const struct {
        std::string_view name;
        web::Event event;
        std::string_view want;
    } cases[] = {
        {"start", {{"id", "1"}, {"event", "COMPRESS_START"}}, R"({"event":"COMPRESS_START","id":"1"})"},
        {"digits stay a string", {{"id", "007"}}, R"({"id":"007"})"},
        {"number stays a number",
         {{"compressedSize", std::int64_t{9007199254740993}}},
         R"({"compressedSize":9007199254740993})"},
        {"upper case sorts first", {{"b", "x"}, {"B", "y"}, {"a", "z"}}, R"({"B":"y","a":"z","b":"x"})"},
        {"escapes", {{"error", "a \"b\"\\\n\t\x01"}}, R"({"error":"a \"b\"\\\n\t\u0001"})"},
        {"utf-8 passes", {{"error", "caf\xC3\xA9"}}, "{\"error\":\"caf\xC3\xA9\"}"},
        {"broken utf-8 is replaced", {{"error", "bad \xFF byte"}}, "{\"error\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web::EventJSON(c.event), c.want);
    }
}

// ---------------------------------------------------------------- handshakes

// Only the service's own page opens the live channel: a page on another port
// of this machine, another scheme or no web origin at all gets 403.
TEST(WebSocketAPI, RefusesAHandshakeFromAnyOriginButItsOwnWith403) {
    PublishedHub hub;
    LogCapture log;
    const std::optional<std::string> origins[] = {
        std::nullopt,  // none at all
        "",
        "null",
        "http://localhost:3000",
        fmt::format("https://localhost:{}", ServerPort()),
        "chrome-extension://abcdef",
        "ws://evil.example",
        "evil.example",
    };
    for (const auto& origin : origins) {
        SCOPED_TRACE(origin.value_or("(none)"));
        RawClient client(ServerPort());
        auto headers = RawClient::GoodHandshake();
        std::erase_if(headers, [](const auto& header) { return header.first == "Origin"; });
        if (origin) headers.emplace_back("Origin", *origin);
        const RawReply reply = client.Handshake(headers);
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, "403 Forbidden\n");
    }
    EXPECT_EQ(hub->ConnectionCount(), 0u);
    EXPECT_EQ(log.Count("+++"), 0);
}

TEST(WebSocketAPI, AnswersABadHandshakeWithoutOpening) {
    PublishedHub hub;
    LogCapture log;
    const auto without = [](std::string_view name) {
        auto headers = RawClient::GoodHandshake();
        std::erase_if(headers, [name](const auto& header) { return header.first == name; });
        return headers;
    };
    auto version8 = without("Sec-WebSocket-Version");
    version8.emplace_back("Sec-WebSocket-Version", "8");
    auto longKey = without("Sec-WebSocket-Key");
    longKey.emplace_back("Sec-WebSocket-Key", std::string(40, 'A'));
    const struct {
        std::string_view name;
        RawClient::Headers headers;
        unsigned want;
        std::string_view wantVersionHeader;
        // Once the connection was taken over for the upgrade, it is not
        // handed back to HTTP: a refusal then closes it.
        bool closes;
    } cases[] = {
        {"plain GET", {{"Origin", fmt::format("http://localhost:{}", ServerPort())}}, 400, "", false},
        {"no Upgrade", without("Upgrade"), 400, "", false},
        {"no key", without("Sec-WebSocket-Key"), 400, "", true},
        {"key too long", longKey, 400, "", true},
        {"no version", without("Sec-WebSocket-Version"), 400, "", true},
        {"version 8", version8, 426, "13", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(ServerPort());
        const RawReply reply = client.Handshake(c.headers);
        EXPECT_EQ(reply.status, c.want);
        EXPECT_EQ(reply.versionHeader, c.wantVersionHeader);
        if (c.closes) {
            EXPECT_EQ(client.ReadUntilEnd(), asio::error::eof);
        }
    }
    EXPECT_TRUE(testing_support::WaitUntil([&] { return hub->ConnectionCount() == 0; }));
    EXPECT_EQ(log.Count("+++"), 0);
    EXPECT_EQ(log.Count("xxx"), 0);
}

// The request log's line for /ws waits for the handshake's answer: 101 for
// an upgrade, else the status Beast refused it with.
TEST(WebSocketAPI, TheRequestLogSaysWhatTheHandshakeAnswered) {
    class Lines final : public util::LogWriter {
    public:
        bool Write(std::string_view line) override {
            const std::scoped_lock lock(mutex_);
            text_ += line;
            return true;
        }
        // Lines of GET /ws with this status.
        int Count(unsigned status) {
            const std::scoped_lock lock(mutex_);
            int count = 0;
            std::size_t start = 0;
            for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(text_.data() + start, end - start);
                if (line.find("\"/ws\"") != std::string_view::npos &&
                    line.find(fmt::format(" {} ", status)) != std::string_view::npos) {
                    ++count;
                }
            }
            return count;
        }

    private:
        std::mutex mutex_;
        std::string text_;
    };
    auto lines = std::make_unique<Lines>();
    Lines& logged = *lines;
    util::LogBackend requestLog;
    requestLog.Configure(util::Level::Info, std::move(lines));
    web::EventHub hub;
    web::Router router;
    router.Handle(
        "GET", "/ws", "WebSocketAPI", [&hub](web::Context& context) { hub.WebSocketAPI(context); },
        web::Runs::OnIoThread);
    web::HttpServer server(std::move(router), web::HostGuard("127.0.0.1"), requestLog);
    util::PanicIf(server.Listen("127.0.0.1", 0));
    const int port = server.Port();
    server.Start();
    RawClient::Headers good = {{"Upgrade", "websocket"},
                               {"Connection", "Upgrade"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                               {"Sec-WebSocket-Version", "13"},
                               {"Origin", fmt::format("http://127.0.0.1:{}", port)}};
    auto version8 = good;
    version8[3].second = "8";
    auto noKey = good;
    noKey.erase(noKey.begin() + 2);
    const struct {
        std::string_view name;
        RawClient::Headers headers;
        unsigned want;
    } cases[] = {{"upgrade", good, 101}, {"version 8", version8, 426}, {"no key", noKey, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        EXPECT_EQ(client.Handshake(c.headers).status, c.want);
        EXPECT_TRUE(testing_support::WaitUntil([&] { return logged.Count(c.want) == 1; }));
    }
    EXPECT_EQ(logged.Count(101), 1);
    hub.Stop();
}

// WebSockets count apart from HTTP connections, and have their own limit.
TEST(WebSocketAPI, BeyondItsLimitAWebSocketIsAnswered503) {
    PublishedHub hub(web::limits::WebSocketLimits{.maxConnections = 2});
    Client first(ServerPort());
    Client second(ServerPort());
    RawClient third(ServerPort());
    EXPECT_EQ(third.Handshake(RawClient::GoodHandshake()).status, 503u);
    EXPECT_EQ(third.ReadUntilEnd(), asio::error::eof);
    EXPECT_EQ(hub->ConnectionCount(), 2u);
}

// A client that has gone without a word, or never reads, would hold its place
// for ever: it is pinged, and dropped when it does not answer. A client that
// answers stays, however long nothing happens.
TEST(WebSocketAPI, AClientThatDoesNotAnswerPingsIsDropped) {
    PublishedHub hub(web::limits::WebSocketLimits{.idleTimeout = std::chrono::milliseconds(300)});
    LogCapture log;
    Client answering(ServerPort());
    // Reading is what answers the pings.
    auto answered = std::async(std::launch::async, [&answering] { return answering.ReadUntilEnd(); });
    // Two silent clients dropped one after the other: the answering one has
    // outlived two idle times by then.
    for (int round = 0; round < 2; ++round) {
        RawClient silent(ServerPort());
        ASSERT_EQ(silent.Handshake(RawClient::GoodHandshake()).status, 101u);
        EXPECT_TRUE(log.WaitForCount("xxx " + silent.Address(), 1));
    }
    EXPECT_EQ(hub->ConnectionCount(), 1u);
    EXPECT_EQ(log.Count("xxx " + answering.Address()), 0);
    hub.Stop();
    EXPECT_NE(answered.get(), asio::error::timed_out);
}

// ---------------------------------------------------------------- events

TEST(Broadcast, ReachesEveryClientAsOneTextFrameOfTheSameJSON) {
    PublishedHub hub;
    LogCapture log;
    Client beastClient(ServerPort());
    RawClient rawClient(ServerPort());
    ASSERT_EQ(rawClient.Handshake(RawClient::GoodHandshake()).status, 101u);

    const std::vector<web::Event> events = {
        {{"event", "COMPRESS_START"}, {"id", "3"}},
        {{"event", "COMPRESS_SUCCESS"}, {"id", "3"}, {"compressedSize", std::int64_t{4096}}},
        // Large enough to need the 64-bit length form.
        NumberedEvent(1, 70000),
    };
    for (const auto& event : events) hub->Broadcast(event);
    for (const auto& event : events) {
        const std::string want = web::EventJSON(event);
        SCOPED_TRACE(want.substr(0, 60));
        EXPECT_TRUE(SameText(beastClient.Read(), want));
        const Frame frame = rawClient.ReadFrame();
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.opcode, 1u);  // text
        EXPECT_TRUE(SameText(frame.payload, want));
    }
}

// "Threads:" of this process.
int ThreadsNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Open WebSockets are sessions on the server's I/O threads: fifty of them
// cost no thread, and each gets every event.
TEST(Broadcast, ReachesManyOpenClientsWithoutAThreadForAny) {
    PublishedHub hub;
    const int port = ServerPort();
    // Once before: what the server makes on its first connection is made.
    { Client first(port); }
    ASSERT_TRUE(testing_support::WaitUntil([&] { return hub->ConnectionCount() == 0; }));
    const int before = ThreadsNow();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return hub->ConnectionCount() == 50; }));
    EXPECT_LE(ThreadsNow(), before) << "threads before: " << before;
    const web::Event event{{"event", "COMPRESS_START"}, {"id", "7"}};
    hub->Broadcast(event);
    for (auto& client : clients) EXPECT_EQ(client->Read(), web::EventJSON(event));
}

TEST(Broadcast, WithNobodyConnectedIsLoggedAndDropped) {
    PublishedHub hub;
    LogCapture log;
    hub->Broadcast({{"event", "COMPRESS_START"}, {"id", "1"}});
    EXPECT_EQ(log.Count("~~> map[event:COMPRESS_START id:1]"), 1);
    Client client(ServerPort());
    hub->Broadcast({{"event", "COMPRESS_START"}, {"id", "2"}});
    EXPECT_EQ(client.Read(), R"({"event":"COMPRESS_START","id":"2"})");
}

TEST(Broadcast, AClientGetsOnlyTheEventsMadeAfterItConnected) {
    PublishedHub hub;
    Client early(ServerPort());
    hub->Broadcast(NumberedEvent(1));
    // Once the early client has it, the event has been handed out.
    EXPECT_EQ(early.Read(), web::EventJSON(NumberedEvent(1)));
    Client late(ServerPort());
    hub->Broadcast(NumberedEvent(2));
    EXPECT_EQ(late.Read(), web::EventJSON(NumberedEvent(2)));
    EXPECT_EQ(early.Read(), web::EventJSON(NumberedEvent(2)));
}

TEST(Broadcast, EveryClientSeesConcurrentCallsInTheSameOrder) {
    PublishedHub hub;
    LogCapture log;
    Client first(ServerPort());
    Client second(ServerPort());
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> producers;
    for (int thread = 0; thread < kThreads; ++thread) {
        producers.emplace_back([&hub, thread] {
            for (int i = 0; i < kEach; ++i) hub->Broadcast(NumberedEvent(thread * 1000 + i));
        });
    }
    for (auto& producer : producers) producer.join();
    std::vector<std::int64_t> seenByFirst;
    std::vector<std::int64_t> seenBySecond;
    for (int i = 0; i < kThreads * kEach; ++i) {
        seenByFirst.push_back(nlohmann::json::parse(first.Read())["number"].get<std::int64_t>());
        seenBySecond.push_back(nlohmann::json::parse(second.Read())["number"].get<std::int64_t>());
    }
    EXPECT_EQ(seenByFirst, seenBySecond);
    // Each thread's own events keep the order it made them in.
    for (int thread = 0; thread < kThreads; ++thread) {
        std::vector<std::int64_t> own;
        std::copy_if(seenByFirst.begin(), seenByFirst.end(), std::back_inserter(own),
                     [thread](std::int64_t number) { return number / 1000 == thread; });
        EXPECT_EQ(own.size(), static_cast<std::size_t>(kEach));
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << "thread " << thread;
    }
}

TEST(Hooks, MakeTheThreeEventShapes) {
    PublishedHub hub;
    LogCapture log;
    Client client(ServerPort());
    const auto image = std::make_shared<task::TaskImage>("42", "/photos/a.png", 5000);
    image->CompressedSize.store(1234);

    task::CompressionListener& hooks = *hub.operator->();
    hooks.OnCompressStart(image);
    hooks.OnCompressEnd(image, {task::Outcome::Compressed, task::FailureReason::None, {5000, 1234}});
    hooks.OnCompressEnd(image, {task::Outcome::NotSmaller, task::FailureReason::NotSmaller, {5000, 5000}});

    EXPECT_EQ(client.Read(), R"({"event":"COMPRESS_START","id":"42"})");
    // The identifier a string, the size a number.
    EXPECT_EQ(client.Read(), R"({"compressedSize":1234,"event":"COMPRESS_SUCCESS","id":"42"})");
    EXPECT_EQ(client.Read(), R"({"error":"COMPRESS_LARGER","event":"COMPRESS_FAILED","id":"42",)"
                             R"("message":"no smaller result; the original is kept","reason":"not-smaller"})");

    EXPECT_EQ(log.Count("~~> map[event:COMPRESS_START id:42]"), 1);
    EXPECT_EQ(log.Count("~~> map[compressedSize:1234 event:COMPRESS_SUCCESS id:42]"), 1);
    EXPECT_EQ(log.Count("~~> map[error:COMPRESS_LARGER event:COMPRESS_FAILED id:42 "
                        "message:no smaller result; the original is kept reason:not-smaller]"),
              1);
}

TEST(Hooks, TheListsEventsGoInSlicesInListOrder) {
    task::ImageList images;
    for (int i = 1; i <= 2500; ++i) {
        images.push_back(std::make_shared<task::TaskImage>(std::to_string(i), "/p/" + std::to_string(i), 10));
    }
    const std::vector<web::Event> added = web::ImageRecordEvents("IMAGE_ADDED", images);
    const std::vector<web::Event> removed = web::ImagesRemovedEvents(images);
    ASSERT_EQ(added.size(), 3u);
    ASSERT_EQ(removed.size(), 3u);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < added.size(); ++i) {
        const nlohmann::json files = nlohmann::json::parse(web::EventJSON(added[i]))["files"];
        const nlohmann::json gone = nlohmann::json::parse(web::EventJSON(removed[i]))["ids"];
        EXPECT_EQ(files.size(), i < 2 ? 1000u : 500u);
        ASSERT_EQ(gone.size(), files.size());
        for (std::size_t j = 0; j < files.size(); ++j) {
            EXPECT_EQ(files[j]["id"], gone[j]);
            ids.push_back(gone[j]);
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], std::to_string(i + 1));
    // The log names the images of a removal, and counts those of the others.
    EXPECT_EQ(web::EventText(web::ImagesRemovedEvents({images[0], images[1]})[0]),
              "map[event:IMAGE_REMOVED ids:[1 2]]");
    EXPECT_EQ(web::EventText(web::ImageRecordEvents("IMAGE_STATE", {images[0]})[0]),
              "map[event:IMAGE_STATE files:[1 images]]");
}

TEST(Hooks, TheListsEventsReachOnlyTheClientsThatAskForThem) {
    PublishedHub hub;
    Client plain(ServerPort());
    Client every(ServerPort(), "/ws?events=all");
    const auto image = std::make_shared<task::TaskImage>("7", "/photos/b.png", 5000);
    task::CompressionListener& hooks = *hub.operator->();
    hooks.OnImagesAdded({image});
    hooks.OnImagesRemoved({image});
    hooks.OnCompressStart(image);
    // The first thing the plain client hears is the compression event.
    EXPECT_EQ(plain.Read(), R"({"event":"COMPRESS_START","id":"7"})");
    EXPECT_EQ(
        every.Read(),
        R"({"event":"IMAGE_ADDED","files":[{"id":"7","originalSize":5000,"path":"/photos/b.png","state":"idle"}]})");
    EXPECT_EQ(every.Read(), R"({"event":"IMAGE_REMOVED","ids":["7"]})");
    EXPECT_EQ(every.Read(), R"({"event":"COMPRESS_START","id":"7"})");
}

TEST(Hooks, PauseAndResumeReachEveryClient) {
    PublishedHub hub;
    LogCapture log;
    Client plain(ServerPort());
    Client every(ServerPort(), "/ws?events=all");
    task::CompressionListener& hooks = *hub.operator->();
    hooks.OnPausedChanged(true);
    hooks.OnPausedChanged(false);
    for (Client* client : {&plain, &every}) {
        EXPECT_EQ(client->Read(), R"({"event":"COMPRESS_PAUSED"})");
        EXPECT_EQ(client->Read(), R"({"event":"COMPRESS_RESUMED"})");
    }
    EXPECT_EQ(log.Count("~~> map[event:COMPRESS_PAUSED]"), 1);
}

// ---------------------------------------------------------------- the end of a connection

// The level name of the first log line that holds the text ("" when none does).
std::string LevelOf(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return "";
    const auto start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::vector<std::string> found =
        testing_support::FirstGroups(log.substr(start, at - start), " \\| ([A-Z]{4}) [0-9a-f]{3,}");
    return found.empty() ? "" : found.front();
}

// However the client ends it, the connection is logged as opened, ended for
// the reason given, and closed, in that order, and the hub lets it go. A
// client that goes, or sends its message, is no failure: only a debug record.
TEST(WebSocketAPI, WhatTheClientDoesEndsTheConnectionAndIsLogged) {
    const auto send = [](std::string message, bool binary) {
        return [message, binary](Client& client) {
            client.Stream().binary(binary);
            client.Stream().write(asio::buffer(message));
        };
    };
    const struct {
        std::string_view name;
        std::function<void(Client&)> act;
        // The code of the service's close frame; none when the client closes.
        std::optional<websocket::close_code> serviceCloses;
        std::string reason;      // logged as the end, after "!!! "
        std::string_view level;  // of that line
    } cases[] = {
        // A message ends the connection, whatever it holds.
        {"text message", send("hello", false), websocket::close_code::normal, "<nil>", "DEBU"},
        {"binary message", send("hello", true), websocket::close_code::normal, "<nil>", "DEBU"},
        {"message over the limit", send(std::string(web::limits::kMaxClientMessageBytes + 1, 'x'), false),
         websocket::close_code::too_big, beast::error_code(websocket::error::message_too_big).message(), "ERRO"},
        {"close frame", [](Client& client) { client.Stream().close(websocket::close_code::normal); }, std::nullopt,
         "EOF", "DEBU"},
        {"connection only", [](Client& client) { client.Stream().next_layer().close(); }, std::nullopt, "EOF", "DEBU"},
        {"connection reset",
         [](Client& client) {
             // No lingering: the close sends a reset, as a killed browser's does.
             client.Stream().next_layer().set_option(asio::socket_base::linger(true, 0));
             client.Stream().next_layer().close();
         },
         std::nullopt, "EOF", "DEBU"},
    };
    // Each a few times: the word for a client that closes once depended on timing.
    for (int round = 0; round < 5; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            PublishedHub hub;
            LogCapture log;
            Client client(ServerPort());
            const std::string address = client.Address();
            ASSERT_TRUE(log.WaitForCount("+++ " + address, 1));
            c.act(client);
            if (c.serviceCloses) {
                EXPECT_EQ(client.ReadUntilEnd(), websocket::error::closed);
                EXPECT_EQ(client.Stream().reason().code, *c.serviceCloses);
            }
            ASSERT_TRUE(log.WaitForCount("xxx " + address, 1));
            const std::string text = log.Text();
            EXPECT_EQ(log.Count("!!! "), 1) << text;
            const auto ended = text.find("!!! " + c.reason);
            ASSERT_NE(ended, std::string::npos) << text;
            EXPECT_LT(text.find("+++ " + address), ended);
            EXPECT_LT(ended, text.find("xxx " + address));
            EXPECT_EQ(LevelOf(text, "!!! "), c.level) << text;
            EXPECT_EQ(LevelOf(text, "+++ " + address), "DEBU") << text;
            EXPECT_EQ(LevelOf(text, "xxx " + address), "DEBU") << text;
            EXPECT_EQ(hub->ConnectionCount(), 0u);
        }
}

TEST(WebSocketAPI, AFrameThatCameWithTheHandshakeEndsTheConnection) {
    PublishedHub hub;
    LogCapture log;
    RawClient client(ServerPort());
    const std::string address = client.Address();
    const RawReply reply = client.Handshake(RawClient::GoodHandshake(), RawClient::ClientTextFrame("hello"));
    EXPECT_EQ(reply.status, 101u);
    // The service closes: its close frame, then the end of the connection.
    const Frame closing = client.ReadFrame();
    EXPECT_EQ(closing.opcode, 8u);
    ASSERT_TRUE(log.WaitForCount("xxx " + address, 1));
    EXPECT_EQ(log.Count("!!! <nil>"), 1) << log.Text();
    EXPECT_EQ(hub->ConnectionCount(), 0u);
}

TEST(WebSocketAPI, AnswersPingsWhileWaiting) {
    PublishedHub hub;
    Client client(ServerPort());
    std::vector<std::string> pongs;
    client.Stream().control_callback([&pongs](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    client.Stream().ping("are you there");
    // The message that follows the ping ends the connection, so the pong,
    // answered first, must have arrived by the time the read ends.
    client.Stream().write(asio::buffer(std::string("bye")));
    EXPECT_EQ(client.ReadUntilEnd(), websocket::error::closed);
    EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
}

TEST(Broadcast, DropsAClientThatStopsReadingAndKeepsServingTheOthers) {
    // A short queue so that the stalled client is dropped after a few
    // megabytes, once the socket buffers are full.
    constexpr std::size_t kQueue = 8;
    constexpr std::int64_t kMostEvents = 2000;
    PublishedHub hub(web::limits::WebSocketLimits{.maxQueuedEvents = kQueue});
    LogCapture log;
    RawClient stalled(ServerPort(), 4096);
    ASSERT_EQ(stalled.Handshake(RawClient::GoodHandshake()).status, 101u);
    const std::string stalledAddress = stalled.Address();
    Client reader(ServerPort());
    ASSERT_EQ(hub->ConnectionCount(), 2u);

    std::int64_t sent = 0;
    while (hub->ConnectionCount() == 2 && sent < kMostEvents) {
        ++sent;
        hub->Broadcast(NumberedEvent(sent, 64 * 1024));
        ASSERT_TRUE(SameText(reader.Read(), web::EventJSON(NumberedEvent(sent, 64 * 1024))));
    }
    ASSERT_LT(sent, kMostEvents) << "the stalled client was never dropped";
    ASSERT_TRUE(log.WaitForCount("xxx " + stalledAddress, 1));
    EXPECT_EQ(log.Count("!!! send queue full"), 1) << log.Text();
    EXPECT_EQ(hub->ConnectionCount(), 1u);
    // Dropped means closed: what was sent drains, then the connection ends.
    EXPECT_EQ(stalled.ReadUntilEnd(), asio::error::eof);

    for (std::int64_t more = sent + 1; more <= sent + 3; ++more) {
        hub->Broadcast(NumberedEvent(more));
        EXPECT_EQ(reader.Read(), web::EventJSON(NumberedEvent(more)));
    }
}

TEST(EventHub, StopsWithClientsStillConnected) {
    PublishedHub hub;
    LogCapture log;
    Client client(ServerPort());
    const std::string address = client.Address();
    hub->Broadcast(NumberedEvent(1));
    EXPECT_EQ(client.Read(), web::EventJSON(NumberedEvent(1)));
    // Returns only after the session has left and its end is logged.
    hub.Stop();
    EXPECT_EQ(log.Count("xxx " + address), 1);
    EXPECT_EQ(log.Count("!!! event hub stopped"), 1);
    EXPECT_EQ(client.ReadUntilEnd(), asio::error::eof);
    // A new hub serves again on the same route.
    PublishedHub next;
    Client again(ServerPort());
    next->Broadcast(NumberedEvent(2));
    EXPECT_EQ(again.Read(), web::EventJSON(NumberedEvent(2)));
}

}  // namespace
