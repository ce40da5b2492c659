/*
 * Checks which pairs of Host and Origin values a HostGuard lets through. A guard is built from a
 * listen address and, in most tests, a port; Allows then takes the host, an optional origin and,
 * when the guard listens on every address, the address the connection reached. Hosts are first
 * tried with no origin, then origins are tried beside a host already known to pass, so a refusal
 * there can only come from the origin.
 */
#include "app/web/host_guard.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HostGuard, AcceptsOnlyThisMachinesNamesAsHost) {
    const web::HostGuard guard("127.0.0.1", 8080);
    const struct {
        std::optional<std::string_view> host;
        bool want;
    } cases[] = {
        {"localhost", true},
        {"localhost:8080", true},
        {"LOCALHOST:8080", true},
        {"127.0.0.1:9", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"evil.example", false},
        {"evil.example:8080", false},
        {"127.0.0.1.evil.com", false},
        {"localhost.evil.com:80", false},
        {"", false},
        {std::nullopt, false},
        {"[::1", false},
        {"192.168.1.5:8080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host.value_or("(none)")));
        EXPECT_EQ(guard.Allows(c.host, std::nullopt), c.want);
    }
}

TEST(HostGuard, AcceptsTheListenAddressWithItsPort) {
    const web::HostGuard guard("192.168.1.5", 8080);
    EXPECT_TRUE(guard.Allows("192.168.1.5:8080", std::nullopt));
    EXPECT_TRUE(guard.Allows("192.168.1.5:8080", "http://192.168.1.5:8080"));
    // The host is the one accepted above, so the origin's port alone decides: 3000 is not 8080.
    EXPECT_FALSE(guard.Allows("192.168.1.5:8080", "http://192.168.1.5:3000"));
    EXPECT_FALSE(guard.Allows("192.168.1.6", std::nullopt));
}

// Only the page the service serves itself, at its own address and port, may
// drive it: a dev server or notebook on another port of this machine is as
// foreign as any web site, and so is every value that is not a web origin.
TEST(HostGuard, TakesOnlyTheServicesOwnOriginWhole) {
    const web::HostGuard guard("127.0.0.1", 8080);
    const struct {
        std::string_view origin;
        bool want;
    } cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://localhost:8080", true},
        {"http://[::1]:8080", true},
        {"HTTP://LocalHost:8080", true},
        {"http://localhost:3000", false},
        {"http://127.0.0.1:5173", false},
        {"http://[::1]:9", false},
        {"https://127.0.0.1:8080", false},
        {"ws://127.0.0.1:8080", false},
        {"http://localhost", false},
        {"http://evil.example", false},
        {"https://localhost.evil.com", false},
        {"http://localhost@evil.example", false},
        {"http://", false},
        {"null", false},
        {"file://", false},
        {"app://velk", false},
        {"chrome-extension://abc", false},
        {"ws://evil.example", false},
        {"evil.example", false},
        {"localhost:8080", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        // An empty origin is still an origin and is refused, while std::nullopt, a request without
        // one, passes in the tests above.
        EXPECT_EQ(guard.Allows("localhost:8080", c.origin), c.want);
    }
}

// Listening on every address, the service is whatever address a connection
// reached it at, and that one only.
TEST(HostGuard, TakesTheAddressAConnectionReachedAsOurs) {
    const web::HostGuard guard("0.0.0.0", 8080);
    EXPECT_TRUE(guard.Allows("192.0.2.10:8080", "http://192.0.2.10:8080", "192.0.2.10"));
    EXPECT_TRUE(guard.Allows("[2001:db8::1]:8080", "http://[2001:db8::1]:8080", "2001:db8::1"));
    EXPECT_FALSE(guard.Allows("192.0.2.10:8080", "http://192.0.2.11:8080", "192.0.2.10"));
    EXPECT_FALSE(guard.Allows("192.0.2.10:8080", std::nullopt, "192.0.2.11"));
    EXPECT_FALSE(guard.Allows("192.0.2.10:8080", std::nullopt));
}

TEST(HostGuard, LetsInTheFrontEndsTheUserNamedAndNoOthers) {
    // The second entry ends in a slash, yet it matches the origin written without one.
    const web::HostGuard guard("127.0.0.1", 8080, {"app://velk", "http://localhost:5173/"});
    EXPECT_TRUE(guard.Allows("localhost:8080", "app://velk"));
    EXPECT_TRUE(guard.Allows("localhost:8080", "http://localhost:5173"));
    EXPECT_FALSE(guard.Allows("localhost:8080", "app://velk2"));
    EXPECT_FALSE(guard.Allows("localhost:8080", "app://"));
    EXPECT_FALSE(guard.Allows("localhost:8080", "http://localhost:5174"));
}

TEST(HostGuard, LearnsItsPortWhenTheServerListens) {
    web::HostGuard guard("127.0.0.1");
    // Until ListeningOn supplies the port, even an origin that agrees with the host is refused.
    EXPECT_FALSE(guard.Allows("localhost:41234", "http://localhost:41234"));
    guard.ListeningOn(41234);
    EXPECT_TRUE(guard.Allows("localhost:41234", "http://localhost:41234"));
    EXPECT_FALSE(guard.Allows("localhost:41234", "http://localhost:8080"));
}

TEST(HostGuard, TheDefaultHttpPortMayGoUnwritten) {
    const web::HostGuard guard("127.0.0.1", 80);
    EXPECT_TRUE(guard.Allows("localhost", "http://localhost"));
    EXPECT_TRUE(guard.Allows("localhost", "http://localhost:80"));
}

}  // namespace
