#include "app/web/host_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/util/text.hpp"

namespace web {
namespace {

// "[::1]:8080" -> "::1", "localhost:8080" -> "localhost", "::1" -> "::1".
std::string HostPart(std::string_view hostAndPort) {
    if (!hostAndPort.empty() && hostAndPort.front() == '[') {
        const auto close = hostAndPort.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = hostAndPort.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return util::AsciiLower(hostAndPort.substr(1, close - 1));
    }
    const auto colon = hostAndPort.find(':');
    // More than one colon without brackets: a bare IPv6 address.
    if (colon != std::string_view::npos && hostAndPort.find(':', colon + 1) == std::string_view::npos) {
        return util::AsciiLower(hostAndPort.substr(0, colon));
    }
    return util::AsciiLower(hostAndPort);
}

}  // namespace

std::string NormalOrigin(std::string_view origin) {
    std::string normal = util::AsciiLower(origin);
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    return normal;
}

HostGuard::HostGuard(std::string_view listenHost, std::uint16_t port, const std::vector<std::string>& allowedOrigins)
    : hosts_{"localhost", "127.0.0.1", "::1"}, port_(port) {
    const std::string ours = HostPart(listenHost);
    if (!ours.empty() && std::find(hosts_.begin(), hosts_.end(), ours) == hosts_.end()) hosts_.push_back(ours);
    for (const auto& origin : allowedOrigins) allowedOrigins_.push_back(NormalOrigin(origin));
}

void HostGuard::ListeningOn(std::uint16_t port) {
    if (port_ == 0) port_ = port;
}

bool HostGuard::IsOurHost(std::string_view hostAndPort, std::string_view localAddress) const {
    const std::string host = HostPart(hostAndPort);
    if (host.empty()) return false;
    if (!localAddress.empty() && host == util::AsciiLower(localAddress)) return true;
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

bool HostGuard::IsOurOrigin(std::string_view origin, std::string_view localAddress) const {
    const std::string normal = NormalOrigin(origin);
    if (std::find(allowedOrigins_.begin(), allowedOrigins_.end(), normal) != allowedOrigins_.end()) return true;
    if (port_ == 0) return false;
    std::vector<std::string> ours = hosts_;
    if (!localAddress.empty()) ours.push_back(util::AsciiLower(localAddress));
    for (const auto& host : ours) {
        const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
        if (normal == fmt::format("http://{}:{}", shown, port_)) return true;
        // A browser leaves the scheme's own port out.
        if (port_ == 80 && normal == fmt::format("http://{}", shown)) return true;
    }
    return false;
}

bool HostGuard::Allows(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                       std::string_view localAddress) const {
    if (!host || !IsOurHost(*host, localAddress)) return false;
    // No Origin: not a web page's request (scripts, the command line).
    if (!origin) return true;
    // Anything else must be ours whole: "null" (sandboxed frames, data:
    // documents), other schemes, other ports of this machine, a value
    // without a scheme and an empty one are all somebody else's.
    return IsOurOrigin(*origin, localAddress);
}

}  // namespace web
