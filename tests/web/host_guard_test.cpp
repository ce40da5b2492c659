#include "app/web/host_guard.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HostGuard, AcceptsOnlyThisMachinesNamesAsHost) {
    const web::HostGuard guard("127.0.0.1");
    const struct { std::optional<std::string_view> host; bool want; } cases[] = {
        {"localhost", true},        {"localhost:8080", true}, {"LOCALHOST:8080", true}, {"127.0.0.1:9", true},
        {"[::1]:8080", true},       {"[::1]", true},          {"evil.example", false},  {"evil.example:8080", false},
        {"127.0.0.1.evil.com", false}, {"localhost.evil.com:80", false}, {"", false}, {std::nullopt, false},
        {"[::1", false},            {"192.168.1.5:8080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host.value_or("(none)")));
        EXPECT_EQ(guard.Allows(c.host, std::nullopt), c.want);
    }
}

TEST(HostGuard, AcceptsTheListenAddressToo) {
    const web::HostGuard guard("192.168.1.5");
    EXPECT_TRUE(guard.Allows("192.168.1.5:8080", std::nullopt));
    EXPECT_TRUE(guard.Allows("localhost", "http://192.168.1.5:3000"));
    EXPECT_FALSE(guard.Allows("192.168.1.6", std::nullopt));
}

TEST(HostGuard, ChecksWebOriginsAndRefusesTheAnonymousOne) {
    const web::HostGuard guard("127.0.0.1");
    const struct { std::string_view origin; bool want; } cases[] = {
        {"http://localhost:3000", true},  {"https://127.0.0.1", true},      {"HTTP://[::1]:5173", true},
        {"http://evil.example", false},   {"https://localhost.evil.com", false},
        {"http://localhost@evil.example", false}, {"http://", false},
        {"null", false},                  {"file://", true},                {"app://velk", true},
        {"chrome-extension://abc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(guard.Allows("localhost:8080", c.origin), c.want);
    }
}

}  // namespace
