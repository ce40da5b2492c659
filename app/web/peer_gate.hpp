#pragma once
// Decides, for each accepted connection and before any byte of it is read,
// whether it may speak to the service at all. A peer on a loopback address is
// a process of this machine: it is let in only when the kernel says it runs
// as our own account, and refused (closed without a word) otherwise or when
// that cannot be told. A peer elsewhere cannot be identified: it is let in on
// condition that each request carries the access token. A peer that has
// already closed its side is dropped unserved. Used on the listener's strand
// only; refusals are logged at most once a minute for each account or reason.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "app/util/log.hpp"
#include "app/web/peer_account.hpp"

namespace web {

enum class Admission {
    SameAccount,  // identified as our own account
    NeedsToken,   // not on this machine's loopback: each request must show the token
    Refused,      // closed unread
};

class PeerGate {
public:
    // owner: the account the service runs as (its effective uid).
    PeerGate(util::LogBackend& log, uid_t owner);

    Admission Admit(int fd);

private:
    using Clock = std::chrono::steady_clock;
    // True when this key was not logged within the last minute.
    template <class Key>
    bool due(std::map<Key, Clock::time_point>& logged, const Key& key);

    const util::Logger log_;
    const uid_t owner_;
    PeerIdentifier identifier_;
    std::map<uid_t, Clock::time_point> accountsLogged_;
    std::map<std::string, Clock::time_point> reasonsLogged_;
};

}  // namespace web
