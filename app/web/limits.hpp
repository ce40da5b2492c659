#pragma once
// Every limit the HTTP layer puts on outside input, in one place.
#include <chrono>
#include <cstddef>

namespace web::limits {

// Request line and headers together.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A request body: a list of paths or identifiers.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// Arrays and objects inside one another in a request body; ours need two.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Events waiting to be written to one WebSocket client; a client that falls
// this far behind is dropped, so a stalled reader cannot hold memory.
inline constexpr std::size_t kMaxQueuedEvents = 1024;
// A request whose body and reply together held this much gives the memory
// back to the system when it is done (malloc_trim).
inline constexpr std::size_t kReturnMemoryAfterBytes = 256 * 1024;
// Folders one /browse reply lists (the first, in name order); it says when
// there are more. Each costs a listing of its own for its image count.
inline constexpr std::size_t kMaxBrowseFolders = 2000;
// What one /browse reply may spend on counting the images under its folders,
// in all: the images found, and the time; past either the counts say "more".
inline constexpr std::size_t kBrowseCountImages = 10000;
inline constexpr std::chrono::milliseconds kBrowseCountTime{200};
// A message from a WebSocket client only ends its connection, so it need
// never be large; a bigger one is refused with close code 1009.
inline constexpr std::size_t kMaxClientMessageBytes = 64 * 1024;
// How long a WebSocket opening or closing handshake may wait for the client.
inline constexpr std::chrono::seconds kWebSocketHandshakeTimeout{30};

// What the live channel lets its clients hold. WebSockets have a limit of
// their own, apart from the HTTP connections, so that idle ones never keep
// the page from loading.
struct WebSocketLimits {
    // Events waiting to be written to one client (kMaxQueuedEvents).
    std::size_t maxQueuedEvents = kMaxQueuedEvents;
    // Open WebSockets; one more is answered 503.
    std::size_t maxConnections = 64;
    // A client that sends nothing for half of this is pinged (browsers answer
    // on their own); one that has sent nothing for all of it is dropped.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
};

// What one client may hold of the server, and for how long. Without these a
// half-sent request or an idle connection would keep a descriptor and a
// thread for ever, and a thousand of them would stop the service.
struct ServerLimits {
    // From the connection (or the first byte of a request that follows
    // another) to the end of the request's header.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // Reading a request's body once its header is in.
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
    // A reply, or one piece of a file, that the client does not take.
    std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};
    // Request bodies held at once, all connections together: a body that
    // would pass this is answered 503 before it is read, so that a burst of
    // large lists cannot take the machine's memory.
    std::size_t maxBodyBytesHeld = 64 * 1024 * 1024;
    // Open HTTP connections (a WebSocket counts no more once upgraded); more
    // wait to be accepted. Peers that must show the access token may hold
    // half of them at most, so that they never crowd out our own account.
    std::size_t maxConnections = 256;
};

}  // namespace web::limits
