/*
 * Finds the uid behind the far end of a connected TCP socket by asking the kernel for the peer's
 * own socket. Identify reads both addresses of the connection, swaps them to describe it as the
 * peer sees it, sends one numbered request, then reads messages until one bears that number. The
 * netlink socket is kept between calls and dropped after a failed send or receive, so that the
 * next call opens a new one. The two free functions at the end look only at the descriptor they
 * are given and use none of that state.
 */
#include "app/web/peer_account.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/util/error.hpp"

namespace web {
namespace {

struct Endpoints {
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

// On failure errno is still the one the failing call set; Identify reads it to tell a reset
// connection from other errors.
std::optional<Endpoints> EndpointsOf(int fd) {
    Endpoints endpoints;
    socklen_t length = sizeof endpoints.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoints.local), &length) != 0) return std::nullopt;
    // getsockname has overwritten length with the size of the address it stored, so the full size
    // must be set again.
    length = sizeof endpoints.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&endpoints.peer), &length) != 0) return std::nullopt;
    return endpoints;
}

bool IsV4Mapped(const in6_addr& address) { return IN6_IS_ADDR_V4MAPPED(&address) != 0; }

// Fills one side of the socket id; an IPv4-mapped address is the IPv4 one,
// as the peer's own (IPv4) socket knows it.
void PutAddress(const sockaddr_storage& from, std::uint32_t (&address)[4], std::uint16_t& port) {
    if (from.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        address[0] = v4.sin_addr.s_addr;
        port = v4.sin_port;
        return;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    if (IsV4Mapped(v6.sin6_addr)) {
        std::memcpy(&address[0], &v6.sin6_addr.s6_addr[12], 4);
    } else {
        std::memcpy(address, v6.sin6_addr.s6_addr, 16);
    }
    port = v6.sin6_port;
}

// Must agree with PutAddress: a mapped peer is looked up as AF_INET because its address was
// written in the IPv4 form.
std::uint8_t FamilyOf(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) return AF_INET;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IsV4Mapped(v6.sin6_addr) ? AF_INET : AF_INET6;
}

PeerIdentity Unidentified(std::string reason) {
    return PeerIdentity{PeerIdentity::Outcome::Unidentified, 0, std::move(reason)};
}

PeerIdentity Gone(std::string reason) { return PeerIdentity{PeerIdentity::Outcome::Gone, 0, std::move(reason)}; }

// Rounds up to a multiple of 4: 17 becomes 20, and 16 stays 16.
constexpr std::size_t Aligned(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

}  // namespace

PeerIdentity PeerIdentifier::Identify(int fd) {
    const std::optional<Endpoints> endpoints = EndpointsOf(fd);
    if (!endpoints) {
        // ENOTCONN: reset before we looked.
        if (errno == ENOTCONN) return Gone("the connection is gone");
        return Unidentified(fmt::format("its addresses: {}", util::SystemMessage(errno)));
    }
    if (!netlink_.Valid()) {
        netlink_ = util::Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!netlink_.Valid()) return Unidentified(fmt::format("sock_diag: {}", util::SystemMessage(errno)));
    }

    // The peer's socket: its own side is our peer, its far side is us.
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sequence_;
    request.body.sdiag_family = FamilyOf(endpoints->peer);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so a socket that is already closing is found too, and the state test
    // below can report it as gone.
    request.body.idiag_states = ~0u;
    // With a client on port 50000 and this service on port 8080, the source port is 50000 and the
    // destination port 8080, both left in network byte order.
    PutAddress(endpoints->peer, request.body.id.idiag_src, request.body.id.idiag_sport);
    PutAddress(endpoints->local, request.body.id.idiag_dst, request.body.id.idiag_dport);
    // No cookie is known, and this value makes the kernel match without one.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent =
            ::sendto(netlink_.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
        // Saved first, since closing the descriptor may change errno.
        const int err = errno;
        netlink_.Reset();
        return Unidentified(fmt::format("sock_diag request: {}", util::SystemMessage(err)));
    }

    // The kernel answers within the request: nothing to wait for. Answers to
    // an earlier request that we gave up on are passed over by number.
    std::array<char, 8192> answer{};
    for (;;) {
        ssize_t got = 0;
        do {
            got = ::recv(netlink_.Get(), answer.data(), answer.size(), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        // MSG_DONTWAIT turns a missing answer into an error instead of a wait. A length of 0 sets
        // no errno, so EPROTO is reported for it.
        if (got <= 0) {
            const int err = got < 0 ? errno : EPROTO;
            netlink_.Reset();
            return Unidentified(fmt::format("sock_diag answer: {}", util::SystemMessage(err)));
        }
        // Each message: its header, then its payload, at 4-byte boundaries.
        std::size_t offset = 0;
        const auto length = static_cast<std::size_t>(got);
        // When no message here bears the right number, this loop ends and the outer one receives
        // again.
        while (offset + sizeof(nlmsghdr) <= length) {
            nlmsghdr header{};
            std::memcpy(&header, answer.data() + offset, sizeof header);
            // A length below the header's size would make payloadLength wrap round to a huge
            // value, and one past the received bytes would lead outside the answer.
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > length) break;
            const char* payload = answer.data() + offset + Aligned(sizeof header);
            const std::size_t payloadLength = header.nlmsg_len - Aligned(sizeof header);
            // Must come before the continue below, or a skipped message would be read again for
            // ever.
            offset += Aligned(header.nlmsg_len);
            if (header.nlmsg_seq != sequence_) continue;
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr failure{};
                if (payloadLength < sizeof failure) return Unidentified("sock_diag: a short error");
                // The kernel gives errors as negative errno values, hence the minus signs here.
                std::memcpy(&failure, payload, sizeof failure);
                // No such socket: the peer closed it and it is gone already.
                if (failure.error == -ENOENT) return Gone("no socket at the other end");
                return Unidentified(fmt::format("sock_diag: {}", util::SystemMessage(-failure.error)));
            }
            inet_diag_msg socket{};
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof socket) {
                return Unidentified("sock_diag: an answer of another kind");
            }
            std::memcpy(&socket, payload, sizeof socket);
            // A uid taken from another connection's socket would vouch for the wrong account, so a
            // mismatch gives no identity.
            if (socket.id.idiag_sport != request.body.id.idiag_sport ||
                socket.id.idiag_dport != request.body.id.idiag_dport) {
                return Unidentified("sock_diag: the answer names another socket");
            }
            // A socket in TIME_WAIT keeps no account (the kernel says 0, root),
            // and one that no process holds any more (no inode) was closed.
            if (socket.idiag_state == TCP_TIME_WAIT || socket.idiag_state == TCP_CLOSE || socket.idiag_inode == 0) {
                return Gone("the peer has closed its socket");
            }
            return PeerIdentity{PeerIdentity::Outcome::Identified, static_cast<uid_t>(socket.idiag_uid), {}};
        }
    }
}

bool PeerIsLoopback(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family != AF_INET6) return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    return IsV4Mapped(v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
}

bool PeerHasClosed(int fd) {
    pollfd watched{fd, POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // poll reports POLLHUP and POLLERR without being asked, so they are tested though only
    // POLLRDHUP was requested. The timeout of 0 keeps the call from waiting.
    return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace web
