#pragma once
// EventHub, the live event channel: the set of open WebSocket connections and the
// broadcasting of compression events to all of them. The hub's mutex guards
// the connection set and the count of handlers inside WebSocketAPI; nothing
// is sent while it is held. One I/O thread runs every session; the handler of
// a connection blocks its own HTTP thread until the WebSocket ends. Broadcast
// and the compression hooks never block on clients. The hub is made before
// the task manager that it listens to and goes after it.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
#include "app/web/context.hpp"
#include "app/web/limits.hpp"
#include "app/web/ws_event.hpp"

namespace web {

class WebSocketSession;

class EventHub final : public task::CompressionListener {
public:
    explicit EventHub(limits::WebSocketLimits wsLimits = {});
    // Stop, then the I/O thread ends.
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // The GET /ws handler: upgrades the connection and returns only when the
    // WebSocket has ended. At the limit of open WebSockets it answers 503.
    // With ?events=all the client gets the list's events too.
    void WebSocketAPI(Context& context);
    // Logs the event and hands it to every connection open at the call, in
    // the order of the calls; returns without waiting for any client.
    void Broadcast(const Event& event);
    // The same for the connections that asked for every event only, in one
    // order with Broadcast's events.
    void BroadcastToEveryEventClient(const Event& event);
    // Connections in the set, including those still in their handshake.
    std::size_t ConnectionCount() const;
    // Ends every open connection and refuses new ones; returns once their
    // handlers have returned.
    void Stop();

    // The three compression hooks: each broadcasts its event.
    void OnCompressStart(const std::shared_ptr<task::TaskImage>& image) override;
    void OnCompressSuccess(const std::shared_ptr<task::TaskImage>& image) override;
    void OnCompressFailed(const std::shared_ptr<task::TaskImage>& image, const util::Error& error,
                          task::FailureReason reason) override;
    // The list's hooks: IMAGE_ADDED, IMAGE_REMOVED, IMAGE_RESTORED and
    // IMAGE_STATE, for the clients that asked for every event.
    void OnImagesAdded(const task::ImageList& images) override;
    void OnImagesRemoved(const task::ImageList& images) override;
    void OnImagesRestored(const task::ImageList& images) override;
    void OnImagesChanged(const task::ImageList& images) override;

private:
    // Counts a handler in for the life of the object, if the limit lets it
    // in; the destructor waits for the count to fall to zero.
    class HandlerTicket;

    // A copy of the set, taken under the lock, to send to without it;
    // everyEventOnly: of the clients that asked for every event.
    std::vector<std::shared_ptr<WebSocketSession>> snapshot(bool everyEventOnly = false) const;
    void send(const Event& event, bool everyEventOnly);
    bool anyEveryEventClient() const;
    // False once the hub is stopping.
    bool add(const std::shared_ptr<WebSocketSession>& session);
    void remove(const std::shared_ptr<WebSocketSession>& session);

    const util::Logger log_{"WSAPI"};
    const limits::WebSocketLimits limits_;
    // The I/O context every session runs on, and its thread (Asio stays out
    // of this header).
    struct Io;
    std::unique_ptr<Io> io_;

    mutable std::mutex mutex_;  // guards connections_, activeHandlers_, stopping_
    std::condition_variable handlersLeft_;
    std::set<std::shared_ptr<WebSocketSession>> connections_;
    std::size_t activeHandlers_ = 0;
    bool stopping_ = false;
};

}  // namespace web
