#pragma once
// Decides whether a request may drive the service: its Host must name this
// machine's loopback (or the address we listen on) and an http(s) Origin must
// too. This keeps web pages in the user's browser, and DNS rebinding, out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class HostGuard {
public:
    // listenHost: the address the service listens on, also accepted as a Host.
    explicit HostGuard(std::string_view listenHost);

    bool Allows(std::optional<std::string_view> host, std::optional<std::string_view> origin) const;

private:
    bool IsOurHost(std::string_view hostAndPort) const;
    std::vector<std::string> hosts_;
};

}  // namespace web
