#include "app/web/ws.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/beast/websocket/rfc6455.hpp>

#include "app/web/reply_channel.hpp"
#include "app/web/request.hpp"
#include "app/web/ws_session.hpp"

namespace web {
namespace {

namespace websocket = boost::beast::websocket;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

}  // namespace

EventHub::EventHub(limits::WebSocketLimits wsLimits) : limits_(wsLimits) {}

EventHub::~EventHub() { Stop(); }

void EventHub::Stop() {
    std::vector<std::shared_ptr<WebSocketSession>> open;
    {
        const util::MutexLock lock(mutex_);
        stopping_ = true;
        // No connection joins once stopping_ is set, so this copy holds them all.
        for (const auto& [key, member] : connections_) {
            if (auto session = member.session.lock()) open.push_back(std::move(session));
        }
    }
    for (const auto& session : open) session->Stop("event hub stopped");
    open.clear();
    util::UniqueLock lock(mutex_);
    lock.Wait(placesFreed_, [this]() VELK_NO_THREAD_SAFETY_ANALYSIS { return places_ == 0; });
}

void EventHub::WebSocketAPI(Context& context) {
    const Request& request = context.Req();
    if (request.find(http::field::origin) == request.end()) {
        context.Text(403, kPlainText, "403 Forbidden\n");
        return;
    }
    // Refused here, while the HTTP layer still logs the status we answer.
    if (!websocket::is_upgrade(request)) {
        context.Text(400, kPlainText, "400 Bad Request\n");
        return;
    }
    if (!reserve()) {
        context.CloseAfterReply();
        context.Text(503, kPlainText, "503 Service Unavailable\n");
        return;
    }
    auto connection = context.TakeConnection();
    if (!connection) {
        unreserve();
        if (!context.Replied()) context.Text(500, kPlainText, "500 Internal Server Error\n");
        return;
    }
    // Only a client that asks gets more than the compression events: the
    // others keep seeing exactly what they always saw.
    const bool everyEvent = context.Query("events") == "all";
    auto session =
        std::make_shared<WebSocketSession>(*this, std::move(connection->socket), limits_, context.ClientAddress(),
                                           std::move(connection->reportStatus), everyEvent);
    // In the set before the client learns the WebSocket is open, so that it
    // gets every event made after its handshake.
    if (!join(session)) return;
    session->Start(request, connection->bytesRead);
}

void EventHub::Broadcast(const Event& event) { send(event, false); }

void EventHub::BroadcastToEveryEventClient(const Event& event) { send(event, true); }

void EventHub::send(const Event& event, bool everyEventOnly) {
    // A large include makes an event an image: its text only for a debug log.
    if (log_.Logs(util::Level::Debug)) log_.Debug("~~> {}", EventText(event));
    // The event goes to the connections open now; with none it ends here.
    const auto wanted = [everyEventOnly](const Member& member) { return !everyEventOnly || member.everyEvent; };
    {
        const util::MutexLock lock(mutex_);
        if (std::none_of(connections_.begin(), connections_.end(),
                         [&](const auto& entry) { return wanted(entry.second); })) {
            return;
        }
    }
    // Encoded once, without the lock; every session shares the same text.
    auto payload = std::make_shared<const std::string>(EventJSON(event));
    // Outlive the lock: a session whose last owner this is ends after it.
    std::vector<std::shared_ptr<WebSocketSession>> open;
    const util::MutexLock lock(mutex_);
    // Handed over in one walk under the lock, so that every client sees
    // concurrent calls in the same order. Each hand-over only queues a step
    // on the session's strand: the lock is never held while anything is sent.
    for (const auto& [key, member] : connections_) {
        if (!wanted(member)) continue;
        if (auto session = member.session.lock()) {
            session->Send(payload);
            open.push_back(std::move(session));
        }
    }
}

std::size_t EventHub::ConnectionCount() const {
    const util::MutexLock lock(mutex_);
    return connections_.size();
}

void EventHub::OnCompressStart(const std::shared_ptr<task::TaskImage>& image) { Broadcast(CompressStartEvent(*image)); }

void EventHub::OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) {
    Broadcast(CompressEndEvent(*image, report));
}

void EventHub::OnImagesAdded(const task::ImageList& images) {
    if (!anyEveryEventClient()) return;
    for (const Event& event : ImageRecordEvents("IMAGE_ADDED", images)) BroadcastToEveryEventClient(event);
}

void EventHub::OnImagesRemoved(const task::ImageList& images) {
    if (!anyEveryEventClient()) return;
    for (const Event& event : ImagesRemovedEvents(images)) BroadcastToEveryEventClient(event);
}

void EventHub::OnImagesRestored(const task::ImageList& images) {
    if (!anyEveryEventClient()) return;
    for (const Event& event : ImageRecordEvents("IMAGE_RESTORED", images)) BroadcastToEveryEventClient(event);
}

void EventHub::OnImagesChanged(const task::ImageList& images) {
    if (!anyEveryEventClient()) return;
    for (const Event& event : ImageRecordEvents("IMAGE_STATE", images)) BroadcastToEveryEventClient(event);
}

void EventHub::OnIncludeProgress(std::uint64_t include, std::size_t found) {
    if (!anyEveryEventClient()) return;
    BroadcastToEveryEventClient(IncludeProgressEvent(include, found));
}

void EventHub::OnRestoreProgress(const std::shared_ptr<task::TaskImage>& image, const util::Error& refusal,
                                 std::size_t done, std::size_t total) {
    if (!anyEveryEventClient()) return;
    BroadcastToEveryEventClient(RestoreProgressEvent(image, refusal, done, total));
}

void EventHub::OnPausedChanged(bool paused) { Broadcast(PausedEvent(paused)); }

bool EventHub::anyEveryEventClient() const {
    // The hooks run with the manager's lock held: the records of a large
    // include are not encoded for nobody.
    const util::MutexLock lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& entry) { return entry.second.everyEvent; });
}

bool EventHub::reserve() {
    const util::MutexLock lock(mutex_);
    if (stopping_ || places_ >= limits_.maxConnections) return false;
    ++places_;
    return true;
}

void EventHub::unreserve() {
    // Notified under the lock: Stop's caller may free the hub as soon as it
    // sees the places fall.
    const util::MutexLock lock(mutex_);
    --places_;
    placesFreed_.notify_all();
}

bool EventHub::join(const std::shared_ptr<WebSocketSession>& session) {
    const util::MutexLock lock(mutex_);
    if (stopping_) return false;
    connections_.emplace(session.get(), Member{session, session->EveryEvent()});
    return true;
}

void EventHub::leave(const WebSocketSession* session, const std::string* farewell) {
    {
        const util::MutexLock lock(mutex_);
        connections_.erase(session);
    }
    // Out of the set, and told so, before its place is free: Stop returns
    // only after every farewell.
    if (farewell != nullptr) log_.Debug("xxx {}", *farewell);
    const util::MutexLock lock(mutex_);
    --places_;
    placesFreed_.notify_all();
}

}  // namespace web
