#pragma once
// EventHub, the live event channel: the set of open WebSocket connections and the
// broadcasting of compression events to all of them. Each connection is an
// asynchronous session on the I/O threads of the HTTP server it was upgraded
// on; no thread waits for a WebSocket. Broadcast and the compression hooks
// hand each event to every session's own queue (a post each, never a write)
// and return: a compression never waits for a client, and a slow client
// holds up only itself (it is dropped past its queue's limit). The hub's
// mutex guards the connection set; nothing is sent while it is held. The hub
// is made before the task manager that it listens to and goes after it, and
// stops before the HTTP server, whose I/O threads end its sessions.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
#include "app/util/thread_annotations.hpp"
#include "app/web/context.hpp"
#include "app/web/limits.hpp"
#include "app/web/ws_event.hpp"

namespace web {

class WebSocketSession;

class EventHub final : public task::CompressionListener {
public:
    explicit EventHub(limits::WebSocketLimits wsLimits = {});
    // Stop.
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // The GET /ws handler, on the connection's I/O thread (Runs::OnIoThread):
    // upgrades the connection and returns; the WebSocket goes on as a session
    // of its own. At the limit of open WebSockets it answers 503. With
    // ?events=all the client gets the list's events too.
    void WebSocketAPI(Context& context) VELK_EXCLUDES(mutex_);
    // Logs the event and hands it to every connection open at the call, in
    // the order of the calls; returns without waiting for any client.
    void Broadcast(const Event& event) VELK_EXCLUDES(mutex_);
    // The same for the connections that asked for every event only, in one
    // order with Broadcast's events.
    void BroadcastToEveryEventClient(const Event& event) VELK_EXCLUDES(mutex_);
    // Connections in the set, including those still in their handshake.
    std::size_t ConnectionCount() const VELK_EXCLUDES(mutex_);
    // Ends every open connection and refuses new ones; returns once every
    // session has left the set (the I/O threads that run them must run).
    void Stop() VELK_EXCLUDES(mutex_);

    // The compression hooks: each broadcasts its event.
    void OnCompressStart(const std::shared_ptr<task::TaskImage>& image) override;
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) override;
    // The list's hooks: IMAGE_ADDED, IMAGE_REMOVED, IMAGE_RESTORED and
    // IMAGE_STATE, for the clients that asked for every event.
    void OnImagesAdded(const task::ImageList& images) override;
    void OnImagesRemoved(const task::ImageList& images) override;
    void OnImagesRestored(const task::ImageList& images) override;
    void OnImagesChanged(const task::ImageList& images) override;
    // The progress of requests under way: INCLUDE_PROGRESS, RESTORE_SUCCESS
    // and RESTORE_FAILED, for the clients that asked for every event.
    void OnIncludeProgress(std::uint64_t include, std::size_t found) override;
    void OnRestoreProgress(const std::shared_ptr<task::TaskImage>& image, const util::Error& refusal, std::size_t done,
                           std::size_t total) override;
    // COMPRESS_PAUSED or COMPRESS_RESUMED, to every client, as the
    // compression events go.
    void OnPausedChanged(bool paused) override;

private:
    friend class WebSocketSession;

    struct Member {
        std::weak_ptr<WebSocketSession> session;
        bool everyEvent = false;
    };

    void send(const Event& event, bool everyEventOnly) VELK_EXCLUDES(mutex_);
    bool anyEveryEventClient() const VELK_EXCLUDES(mutex_);
    // A place in the set for a connection about to be upgraded; false at the
    // limit or once the hub is stopping.
    bool reserve() VELK_EXCLUDES(mutex_);
    // Gives back a place that no session took.
    void unreserve() VELK_EXCLUDES(mutex_);
    // Puts the session in its reserved place; false (the place given back)
    // once the hub is stopping.
    bool join(const std::shared_ptr<WebSocketSession>& session) VELK_EXCLUDES(mutex_);
    // A session's end: out of the set, "xxx FAREWELL" logged for a session
    // that was open, then its place is free again. The session's last touch
    // of the hub.
    void leave(const WebSocketSession* session, const std::string* farewell) VELK_EXCLUDES(mutex_);

    const util::Logger log_{"WSAPI"};
    const limits::WebSocketLimits limits_;

    mutable util::Mutex mutex_;
    std::condition_variable placesFreed_;
    std::map<const WebSocketSession*, Member> connections_ VELK_GUARDED_BY(mutex_);
    // Places taken: the sessions in the set and the upgrades under way.
    std::size_t places_ VELK_GUARDED_BY(mutex_) = 0;
    bool stopping_ VELK_GUARDED_BY(mutex_) = false;
};

}  // namespace web
