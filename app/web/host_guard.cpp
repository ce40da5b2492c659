#include "app/web/host_guard.hpp"

#include "app/util/text.hpp"

#include <algorithm>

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

HostGuard::HostGuard(std::string_view listenHost) : hosts_{"localhost", "127.0.0.1", "::1"} {
    const std::string ours = HostPart(listenHost);
    if (!ours.empty()) hosts_.push_back(ours);
}

bool HostGuard::IsOurHost(std::string_view hostAndPort) const {
    const std::string host = HostPart(hostAndPort);
    return !host.empty() && std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

bool HostGuard::Allows(std::optional<std::string_view> host, std::optional<std::string_view> origin) const {
    if (!host || !IsOurHost(*host)) return false;
    if (!origin) return true;
    // Browsers send "null" from sandboxed frames, data: documents and after
    // cross-origin redirects: a page of anyone's.
    if (*origin == "null") return false;
    const auto schemeEnd = origin->find("://");
    if (schemeEnd == std::string_view::npos) return true;
    const std::string scheme = util::AsciiLower(origin->substr(0, schemeEnd));
    // Desktop front ends send their own schemes; only web pages need checking.
    if (scheme != "http" && scheme != "https") return true;
    std::string_view authority = origin->substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) return false;
    return IsOurHost(authority);
}

}  // namespace web
