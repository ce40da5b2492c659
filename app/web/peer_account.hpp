#pragma once
// Which account holds the other end of a TCP connection made on this machine:
// the kernel's socket table is asked (sock_diag netlink, the table `ss -tep`
// shows) for the peer's socket by the connection's exact addresses and ports.
// Synchronous: one request and its answer, which the kernel has ready before
// the request returns. One PeerIdentifier is for one thread at a time.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "app/util/fd.hpp"

namespace web {

struct PeerIdentity {
    enum class Outcome {
        Identified,    // uid holds the peer socket's account
        Gone,          // the peer has closed its socket: nobody is left to answer
        Unidentified,  // reason says why the account is not known
    };
    Outcome outcome = Outcome::Unidentified;
    uid_t uid = 0;
    std::string reason;
};

class PeerIdentifier {
public:
    // Asks about the peer of the connected TCP socket fd; the peer must be on
    // this machine (a loopback address), or it is not found.
    PeerIdentity Identify(int fd);

private:
    util::Fd netlink_;  // opened on first use, again after a failure
    std::uint32_t sequence_ = 0;
};

// True when the connected socket's peer has a loopback address (127.0.0.0/8,
// ::1, or 127.x written as an IPv4-mapped IPv6 address).
bool PeerIsLoopback(int fd);

// True when the peer has already shut its side of the connection down (its
// FIN has arrived), without reading anything.
bool PeerHasClosed(int fd);

}  // namespace web
