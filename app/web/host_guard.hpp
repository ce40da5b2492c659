#pragma once
// Decides whether a request may drive the service: its Host must name this
// machine's loopback (or the address we listen on), and an Origin, when the
// request has one, must be the service's own, scheme, host and port alike
// (http://127.0.0.1:PORT, http://localhost:PORT, http://[::1]:PORT, the
// listen address or the address the connection reached us at, with the
// port), or a front end's that the user named. This
// keeps web pages in the user's browser, on other ports of this machine too,
// and DNS rebinding, out. Made at start-up; the port is learnt when the
// server listens, before any request; only read afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class HostGuard {
public:
    // listenHost: the address the service listens on, also accepted as a
    // Host; port: the port it listens on, 0 when it is still to be chosen
    // (ListeningOn); allowedOrigins: further origins let in, each exactly.
    explicit HostGuard(std::string_view listenHost, std::uint16_t port = 0,
                       const std::vector<std::string>& allowedOrigins = {});

    // The port the service listens on, once known.
    void ListeningOn(std::uint16_t port);
    // localAddress: the address this connection reached us at (an IP address
    // without brackets), ours whatever -host said; empty when unknown.
    bool Allows(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                std::string_view localAddress = {}) const;

private:
    bool IsOurHost(std::string_view hostAndPort, std::string_view localAddress) const;
    bool IsOurOrigin(std::string_view origin, std::string_view localAddress) const;

    std::vector<std::string> hosts_;
    std::vector<std::string> allowedOrigins_;
    std::uint16_t port_ = 0;
};

// An origin as the guard compares it: lower case, without a trailing "/".
std::string NormalOrigin(std::string_view origin);

}  // namespace web
