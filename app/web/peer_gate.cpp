/*
 * Sorts a connection by its peer's address, then by account. Off the loopback, a peer is let in on
 * condition of the token, or dropped if it has closed; on it, only an identified uid equal to
 * owner_ is admitted. Both warnings pass through due, which keeps the last log times in maps
 * changed without a lock, so calls must not overlap.
 */
#include "app/web/peer_gate.hpp"

namespace web {
namespace {

constexpr std::chrono::minutes kLogEvery{1};
// A flood of distinct keys must not grow the maps without bound.
constexpr std::size_t kMaxKeysKept = 1024;

}  // namespace

PeerGate::PeerGate(util::LogBackend& log, uid_t owner) : log_("web", log), owner_(owner) {}

template <class Key>
bool PeerGate::due(std::map<Key, Clock::time_point>& logged, const Key& key) {
    const auto now = Clock::now();
    const auto found = logged.find(key);
    // A suppressed message does not renew the time: after one logged at 0 s, a repeat at 59 s is
    // dropped and one at 60 s is logged.
    if (found != logged.end() && now - found->second < kLogEvery) return false;
    if (logged.size() >= kMaxKeysKept)
        std::erase_if(logged, [now](const auto& entry) { return now - entry.second >= kLogEvery; });
    // Still full after the purge means that no entry has expired, so a new key goes unlogged.
    if (logged.size() >= kMaxKeysKept) return false;
    logged[key] = now;
    return true;
}

Admission PeerGate::Admit(int fd) {
    if (!PeerIsLoopback(fd)) {
        // Nothing but an answer to a peer that is gone: nobody would read it.
        if (PeerHasClosed(fd)) return Admission::Refused;
        return Admission::NeedsToken;
    }
    const PeerIdentity peer = identifier_.Identify(fd);
    switch (peer.outcome) {
        case PeerIdentity::Outcome::Identified:
            if (peer.uid == owner_) return Admission::SameAccount;
            if (due(accountsLogged_, peer.uid))
                log_.Warning("connection from another account (uid {}) refused", peer.uid);
            return Admission::Refused;
        case PeerIdentity::Outcome::Gone:
            log_.Debug("connection dropped unread: {}", peer.reason);
            return Admission::Refused;
        case PeerIdentity::Outcome::Unidentified:
            if (due(reasonsLogged_, peer.reason)) {
                log_.Warning("connection refused: its account cannot be told ({})", peer.reason);
            }
            return Admission::Refused;
    }
    return Admission::Refused;
}

}  // namespace web
