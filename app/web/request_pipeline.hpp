#pragma once
// One request from its arrival to its request log line: the host guard, the
// router, the handler, and the panic-recovery and request-log layers around
// it. Runs where its route says (RunsOn): on the handler pool, where it may
// block as long as its handler does, or on the connection's I/O thread.
#include <string>

#include "app/web/context.hpp"
#include "app/web/server_core.hpp"

namespace web {

// What the connection's peer has shown of itself before its first request.
enum class PeerTrust {
    SameAccount,  // a process of our own account on this machine
    NeedsToken,   // anyone: each request must carry the access token
};

struct Peer {
    std::string ip;       // as the request log names the client
    std::string address;  // "ip:port", as the WebSocket log names it
    PeerTrust trust = PeerTrust::NeedsToken;
    // The address the connection reached us at: ours, also when we listen
    // on every address. Empty when unknown.
    std::string localIp;
};

// Where the request's handler runs: its route's choice; a request that finds
// no route is answered from memory, on the I/O thread.
Runs RunsOn(const ServerCore& core, const Request& request);

// Serves the request through channel; false when the connection must close.
bool ServeRequest(const ServerCore& core, const Request& request, const Peer& peer, ReplyChannel& channel);

}  // namespace web
