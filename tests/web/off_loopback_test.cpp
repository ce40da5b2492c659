// The real binary listening beyond the loopback, as -host with a network
// address makes it. Run by in_own_network.sh inside a network namespace of
// its own, where 192.0.2.10 is this "machine's" address: a peer there cannot
// be identified, so every request must carry the access token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/util/fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::HttpCall;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;

// The service is told to listen on this address, requests go to it by default, and the handshake
// names it as Host and Origin. The loopback would not do here, since a local peer there goes
// without the token.
constexpr const char* kAddress = "192.0.2.10";

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in: inside a
// helper they would leave only the helper and the test would run on. It comes first in each test,
// before a service is started that could not bind its address. With CI set, a missing namespace is
// a failure, so that these tests cannot drop out unnoticed.
#define REQUIRE_NETWORK_NAMESPACE()                                                                    \
    do {                                                                                               \
        if (std::getenv("VELK_NO_NETWORK_NAMESPACE") != nullptr) {                                     \
            if (std::getenv("CI") != nullptr) FAIL() << "CI must be able to make a network namespace"; \
            GTEST_SKIP() << "no network namespace could be made here";                                 \
        }                                                                                              \
    } while (false)

struct OffLoopbackVelk {
    TempDir cache;
    int port = testing_support::FreePort();
    std::unique_ptr<ChildProcess> process;
    std::string token;

    // Blocks until the ready line is out, and only then reads the token file. A constructor cannot
    // use the ASSERT macros, so after a failed start it goes on and the token may be empty.
    explicit OffLoopbackVelk(const std::string& host) {
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELK_BINARY, "-host", host, "-port", std::to_string(port), "-cacheDir",
                                     cache.Path().string()},
            std::vector<std::pair<std::string, std::optional<std::string>>>{{"velk_debug", std::nullopt}});
        EXPECT_TRUE(process->WaitForStdout("velk is ready", 10s)) << process->Stderr();
        token = ReadFile(cache / "token");
        // The newline that ends the file must go, since the token is put into header lines, where
        // a line break would end the header early. The check for empty comes first because back()
        // on an empty string is undefined.
        if (!token.empty() && token.back() == '\n') token.pop_back();
    }

    HttpReply Call(HttpCall call, const std::string& address = kAddress) const {
        call.address = address;
        return testing_support::Request(port, call);
    }
    HttpReply Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        return Call(HttpCall{"GET", target, {}, std::move(headers)});
    }
    std::string Origin() const { return "http://" + std::string(kAddress) + ":" + std::to_string(port); }
};

// The status line of the answer to a WebSocket handshake at 192.0.2.10.
std::string WebSocketAnswer(const OffLoopbackVelk& velk, const std::string& extraHeaders) {
    util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(velk.port));
    ::inet_pton(AF_INET, kAddress, &address.sin_addr);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
    // extraHeaders must be whole lines, each with its own \r\n, because the last \r\n here is the
    // blank line that ends the request. With "" the blank line directly follows Origin.
    const std::string request = "GET /ws HTTP/1.1\r\nHost: " + std::string(kAddress) + ":" + std::to_string(velk.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Origin: " +
                                velk.Origin() + "\r\n" + extraHeaders + "\r\n";
    if (::write(fd.Get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "unsent";
    pollfd readable{fd.Get(), POLLIN, 0};
    // Waits at most 10000 ms, so a service that stays silent fails the test instead of hanging it.
    if (::poll(&readable, 1, 10000) != 1) return "no answer";
    // "HTTP/1.1 401" is 12 characters; the thirteenth byte stays zero and ends the string that is
    // returned.
    char status[13] = {};
    if (::read(fd.Get(), status, 12) != 12) return "short answer";
    return status;
}

TEST(OffLoopback, TheReadyLineCarriesTheTokenThatTheCacheKeeps) {
    REQUIRE_NETWORK_NAMESPACE();
    const OffLoopbackVelk velk(kAddress);
    ASSERT_EQ(velk.token.size(), 64u);
    // The newline in the expected text pins the end of the token: without it, a line with more
    // characters after the token would match as well.
    EXPECT_TRUE(velk.process->WaitForStdout(
        "velk is ready: open http://192.0.2.10:" + std::to_string(velk.port) + "/?token=" + velk.token + "\n", 5s))
        << velk.process->Stdout();
}

TEST(OffLoopback, EveryRouteWantsTheTokenAsABearer) {
    REQUIRE_NETWORK_NAMESPACE();
    const OffLoopbackVelk velk(kAddress);
    // Has the right length and differs in the last character alone (a final 0 becomes 1, anything
    // else becomes 0), so a comparison of just the length or a prefix would let it through.
    std::string wrong = velk.token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer " + wrong}}, 401},
        {"shorter", {{"Authorization", "Bearer " + velk.token.substr(0, 63)}}, 401},
        {"longer", {{"Authorization", "Bearer " + velk.token + "0"}}, 401},
        {"another scheme", {{"Authorization", "Basic " + velk.token}}, 401},
        {"the cookie's name, wrong", {{"Cookie", "velk_token=" + wrong}}, 401},
        {"the token", {{"Authorization", "Bearer " + velk.token}}, 200},
        {"the cookie", {{"Cookie", "other=1; velk_token=" + velk.token}}, 200},
    };
    const struct {
        std::string method, target;
    } routes[] = {
        {"GET", "/info"},   {"GET", "/images"}, {"GET", "/"},
        {"GET", "/browse"}, {"GET", "/added"},  {"POST", "/compress"},
    };
    for (const auto& route : routes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(route.method + " " + route.target + ": " + c.name);
            // An empty list of ids is a valid request with nothing to compress, so with the token
            // this route can answer 200 like the others.
            const std::string body = route.method == "POST" ? R"({"ids":[]})" : "";
            const HttpReply reply = velk.Call(HttpCall{route.method, route.target, body, c.headers});
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 401) {
                EXPECT_EQ(reply.Header("www-authenticate"), "Bearer realm=\"velk\"");
            }
        }
    }
}

TEST(OffLoopback, TheLinkSetsTheTokenAsAStrictCookie) {
    REQUIRE_NETWORK_NAMESPACE();
    const OffLoopbackVelk velk(kAddress);
    // The link answers with a redirect to the bare "/", which takes the token out of the address
    // the browser ends up on; from then on the cookie carries it.
    const HttpReply link = velk.Get("/?token=" + velk.token);
    EXPECT_EQ(link.status, 303u);
    EXPECT_EQ(link.Header("location"), "/");
    EXPECT_EQ(link.Header("set-cookie"), "velk_token=" + velk.token + "; Path=/; HttpOnly; SameSite=Strict");
    // Keeps what stands before the first semicolon, name and value, as a browser sends back a
    // cookie without its attributes.
    const std::string cookie = link.Header("set-cookie").substr(0, link.Header("set-cookie").find(';'));
    EXPECT_EQ(velk.Get("/", {{"Cookie", cookie}}).status, 200u);

    const HttpReply wrong = velk.Get("/?token=" + std::string(64, '0'));
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.Header("set-cookie"), "");
}

TEST(OffLoopback, TheWebSocketWantsTheCookieToo) {
    REQUIRE_NETWORK_NAMESPACE();
    const OffLoopbackVelk velk(kAddress);
    // The handshake carries the service's own Origin, and that alone does not replace the token.
    EXPECT_EQ(WebSocketAnswer(velk, ""), "HTTP/1.1 401");
    EXPECT_EQ(WebSocketAnswer(velk, "Cookie: velk_token=" + std::string(64, 'f') + "\r\n"), "HTTP/1.1 401");
    EXPECT_EQ(WebSocketAnswer(velk, "Cookie: velk_token=" + velk.token + "\r\n"), "HTTP/1.1 101");
}

// Listening everywhere, the service still knows its own account on the
// loopback; the same port seen from the network wants the token.
TEST(OffLoopback, OnEveryAddressOnlyTheLoopbackGoesWithoutTheToken) {
    REQUIRE_NETWORK_NAMESPACE();
    const OffLoopbackVelk velk("0.0.0.0");
    EXPECT_EQ(velk.Call(HttpCall{"GET", "/info", {}, {}}, "127.0.0.1").status, 200u);
    EXPECT_EQ(velk.Call(HttpCall{"GET", "/info", {}, {}}, kAddress).status, 401u);
    // Two links are announced: the loopback one ends right after the slash, without a token, and
    // another one carries it.
    EXPECT_TRUE(
        velk.process->WaitForStdout("velk is ready: open http://127.0.0.1:" + std::to_string(velk.port) + "/\n", 5s));
    EXPECT_TRUE(velk.process->WaitForStdout("?token=" + velk.token, 5s));
}

TEST(OffLoopback, TheTokenOutlivesARestart) {
    REQUIRE_NETWORK_NAMESPACE();
    auto first = std::make_unique<OffLoopbackVelk>(kAddress);
    const std::string token = first->token;
    const std::string cache = first->cache.Path().string();
    // Only the process ends here. The first object stays alive to the end of the test, because it
    // owns the cache directory and the second process must find the token there.
    first->process->Kill();
    ChildProcess second({VELK_BINARY, "-host", kAddress, "-port", std::to_string(first->port), "-cacheDir", cache});
    ASSERT_TRUE(second.WaitForStdout("velk is ready", 10s)) << second.Stderr();
    EXPECT_NE(second.Stdout().find("?token=" + token), std::string::npos);
    HttpCall call{"GET", "/info", {}, {{"Authorization", "Bearer " + token}}};
    call.address = kAddress;
    EXPECT_EQ(testing_support::Request(first->port, call).status, 200u);
}

}  // namespace
