// The HTTP layers around every handler, on an in-process server whose routes
// fail on purpose.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/util/panic_if.hpp"
#include "app/web/context.hpp"
#include "app/web/http_server.hpp"
#include "app/web/info.hpp"
#include "app/web/limits.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pattern.hpp"

namespace {

using testing_support::Get;
using testing_support::HttpCall;
using testing_support::Request;

// Drives one in-process HTTP server with real requests and checks the replies and the text it
// logs. SharedServer builds the server on its first call, with small routes that echo, fail or
// throw, and the tests take their port from it. Its log lines collect in one string for the whole
// run, so a search may also find lines from an earlier test. A test that looks for a request log
// line therefore waits for the text first and then searches for substrings, not for the whole log.
class MemoryWriter final : public util::LogWriter {
public:
    bool Write(std::string_view line) override {
        {
            const std::scoped_lock lock(mutex_);
            text_ += line;
        }
        // Notified after the inner scope has released the mutex, so a woken waiter does not run
        // straight into a held lock.
        written_.notify_all();
        return true;
    }
    // Returns a copy made under the lock, so a test can search it while more lines are appended.
    std::string Text() {
        const std::scoped_lock lock(mutex_);
        return text_;
    }
    // The request log line is written after the reply went out: wait for it.
    bool WaitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so text that is already there returns at
        // once; false means 30 seconds passed without it.
        return written_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;  // guards text_
    std::condition_variable written_;
    std::string text_;
};

struct TestServer {
    util::LogBackend log;
    // Not owned: it points to the writer that was handed to log.
    MemoryWriter* writer = nullptr;
    // Declared after log and so destroyed before it, because the server is built with log.
    std::unique_ptr<web::HttpServer> server;
    int port = 0;
};

// One server for the whole test program; it stops when the program ends.
TestServer& SharedServer() {
    static TestServer test;
    // The lambda runs once, on the first call, and later calls reuse the server.
    static TestServer* const instance = [] {
        auto writer = std::make_unique<MemoryWriter>();
        // Taken before the move below, which leaves writer null.
        test.writer = writer.get();
        test.log.Configure(util::Level::Debug, std::move(writer));
        web::Router router;
        router.Handle("GET", "/info", "Info", web::Info);
        router.Handle("GET", "/panic", "Panic", [](web::Context&) { util::PanicIf(util::Error("handler gave up")); });
        router.Handle("GET", "/throw", "Throw", [](web::Context&) { throw std::runtime_error("plain exception"); });
        router.Handle("GET", "/missing", "Missing",
                      [](web::Context& context) { context.AbortWithError(404, "image not found"); });
        router.Handle("POST", "/echo", "Echo",
                      [](web::Context& context) { context.Text(200, "text/plain", std::string(context.Body())); });
        router.Handle("GET", "/item/:id", "Item",
                      [](web::Context& context) { context.Text(200, "text/plain", context.Param("id")); });
        test.server = std::make_unique<web::HttpServer>(std::move(router), web::HostGuard("127.0.0.1"), test.log);
        // Port 0 lets the system pick a free port, so Port() is read after Listen.
        util::PanicIf(test.server->Listen("127.0.0.1", 0));
        test.port = test.server->Port();
        test.server->Start();
        return &test;
    }();
    return *instance;
}

TEST(PanicRecovery, AnswersAFailure500WithAnEmptyBodyAndKeepsServing) {
    TestServer& server = SharedServer();
    for (const std::string target : {"/panic", "/throw"}) {
        SCOPED_TRACE(target);
        const auto reply = Get(server.port, target);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(Get(server.port, "/info").status, 200u);
    }
    ASSERT_TRUE(server.writer->WaitFor("\"/info\""));
    const std::string log = server.writer->Text();
    EXPECT_TRUE(testing_support::PartialMatch(
        log, "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Panic recovery -> handler gave up\n"))
        << log;
    EXPECT_NE(log.find("Panic recovery -> plain exception\n"), std::string::npos);
    // A failed request gets the recovery message instead of a request log line.
    EXPECT_EQ(log.find("\"/panic\""), std::string::npos);
    // Shows that request lines are logged at all; without it, the missing "/panic" line would
    // prove nothing.
    EXPECT_NE(log.find("\"/info\""), std::string::npos);
}

TEST(RequestLog, FollowsTheLineWithTheAttachedErrors) {
    TestServer& server = SharedServer();
    const auto reply = Get(server.port, "/missing");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
    // The text spans the line break, so the error must come directly after its request line.
    EXPECT_TRUE(server.writer->WaitFor("\"/missing\"\nError #01: image not found\n")) << server.writer->Text();
}

TEST(Requests, ATrailingSlashRedirectsOtherMethodsWith307) {
    // 307 obliges a client to repeat the same method and body, where 301 or 302 may turn a POST
    // into a GET.
    const auto reply = Request(SharedServer().port, HttpCall{"POST", "/echo/", "{}", {}});
    EXPECT_EQ(reply.status, 307u);
    EXPECT_EQ(reply.Header("location"), "/echo");
}

TEST(Requests, ParametersArePercentDecoded) {
    // %3A is a colon and %5C a backslash, so D%3A%5Cx.jpg arrives as D:\x.jpg.
    const auto reply = Get(SharedServer().port, "/item/D%3A%5Cx.jpg");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "D:\\x.jpg");
    // "zz" is not a pair of hex digits, so the request is refused rather than passed on undecoded.
    EXPECT_EQ(Get(SharedServer().port, "/item/%zz").status, 400u);
}

TEST(Requests, OversizedRequestsAreRefusedClearly) {
    TestServer& server = SharedServer();
    // The filler value alone is as long as the limit, so its name and the request line push the
    // header over it.
    HttpCall bigHeader{"GET", "/info", {}, {{"X-Filler", std::string(web::limits::kMaxHeaderBytes, 'x')}}};
    EXPECT_EQ(Request(server.port, bigHeader).status, 431u);
    // Only the header is sent: the server must refuse before reading the body.
    const auto bigBody =
        Request(server.port,
                HttpCall{"POST", "/echo", {}, {{"Content-Length", std::to_string(web::limits::kMaxBodyBytes + 1)}}});
    EXPECT_EQ(bigBody.status, 413u);
    const std::string fits(100000, 'y');
    const auto echoed = Request(server.port, HttpCall{"POST", "/echo", fits, {{"Expect", "100-continue"}}});
    EXPECT_EQ(echoed.status, 200u);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 characters.
    EXPECT_TRUE(echoed.body == fits) << echoed.body.size() << " bytes echoed";
}

}  // namespace
