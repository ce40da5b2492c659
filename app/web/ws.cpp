#include "app/web/ws.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "app/util/failure.hpp"
#include "app/web/reply_channel.hpp"
#include "app/web/request.hpp"
#include "app/web/ws_session.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Runs its action when the scope ends, however it ends.
template <class Action>
class AtExit {
public:
    explicit AtExit(Action action) : action_(std::move(action)) {}
    ~AtExit() { action_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    Action action_;
};

}  // namespace

class EventHub::HandlerTicket {
public:
    explicit HandlerTicket(EventHub& hub) : hub_(hub) {
        const std::scoped_lock lock(hub_.mutex_);
        admitted_ = hub_.activeHandlers_ < hub_.limits_.maxConnections;
        if (admitted_) ++hub_.activeHandlers_;
    }
    ~HandlerTicket() {
        if (!admitted_) return;
        // Notified under the lock: the destructor may free the hub as soon as
        // it sees the count fall.
        const std::scoped_lock lock(hub_.mutex_);
        --hub_.activeHandlers_;
        hub_.handlersLeft_.notify_all();
    }
    HandlerTicket(const HandlerTicket&) = delete;
    HandlerTicket& operator=(const HandlerTicket&) = delete;

    bool Admitted() const { return admitted_; }

private:
    EventHub& hub_;
    bool admitted_ = false;
};

struct EventHub::Io {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
    // Hands events to the sessions one at a time, so that every client sees
    // concurrent Broadcast calls in the same order.
    asio::strand<asio::io_context::executor_type> broadcaster{asio::make_strand(ioc)};
    std::thread thread{[this] { util::RunOrDie([this] { ioc.run(); }); }};
};

EventHub::EventHub(limits::WebSocketLimits wsLimits) : limits_(wsLimits), io_(std::make_unique<Io>()) {}

void EventHub::Stop() {
    {
        const std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    // No connection joins once stopping_ is set, so this copy holds them all.
    for (const auto& session : snapshot()) session->Stop("event hub stopped");
    std::unique_lock lock(mutex_);
    handlersLeft_.wait(lock, [this] { return activeHandlers_ == 0; });
}

EventHub::~EventHub() {
    Stop();
    io_->work.reset();
    io_->ioc.stop();
    io_->thread.join();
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
    const HandlerTicket ticket(*this);
    if (!ticket.Admitted()) {
        context.CloseAfterReply();
        context.Text(503, kPlainText, "503 Service Unavailable\n");
        return;
    }
    auto connection = context.TakeConnection();
    if (!connection) {
        if (!context.Replied()) context.Text(500, kPlainText, "500 Internal Server Error\n");
        return;
    }
    // Only a client that asks gets more than the compression events: the
    // others keep seeing exactly what they always saw.
    const bool everyEvent = context.Query("events") == "all";
    auto session = std::make_shared<WebSocketSession>(io_->ioc, std::move(connection->socket), limits_, everyEvent);
    // In the set before the client learns the WebSocket is open, so that it
    // gets every event made after its handshake.
    if (!add(session)) return;
    auto accepted = session->Start(request, connection->bytesRead);
    if (const boost::beast::error_code refused = accepted.get()) {
        // Beast answered the bad handshake itself: log what it answered.
        context.ReportStatus(refused == websocket::error::bad_sec_version ? 426 : 400);
        remove(session);
        return;
    }
    const std::string& address = context.ClientAddress();
    log_.Info("+++ {}", address);
    const AtExit farewell([&] {
        remove(session);
        log_.Info("xxx {}", address);
    });
    log_.Error("!!! {}", session->Ended().get());
}

void EventHub::Broadcast(const Event& event) { send(event, false); }

void EventHub::BroadcastToEveryEventClient(const Event& event) { send(event, true); }

void EventHub::send(const Event& event, bool everyEventOnly) {
    log_.Info("~~> {}", EventText(event));
    // The event goes to the connections open now; with none it ends here.
    auto open = snapshot(everyEventOnly);
    if (open.empty()) return;
    // Encoded once; every session shares the same immutable text.
    auto payload = std::make_shared<const std::string>(EventJSON(event));
    asio::post(io_->broadcaster, [open = std::move(open), payload = std::move(payload)] {
        for (const auto& session : open) session->Send(payload);
    });
}

std::size_t EventHub::ConnectionCount() const {
    const std::scoped_lock lock(mutex_);
    return connections_.size();
}

void EventHub::OnCompressStart(const std::shared_ptr<task::TaskImage>& image) {
    Broadcast(CompressStartEvent(*image));
}

void EventHub::OnCompressSuccess(const std::shared_ptr<task::TaskImage>& image) {
    Broadcast(CompressSuccessEvent(*image));
}

void EventHub::OnCompressFailed(const std::shared_ptr<task::TaskImage>& image, const util::Error& error,
                                task::FailureReason reason) {
    Broadcast(CompressFailedEvent(*image, error, reason));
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

bool EventHub::anyEveryEventClient() const {
    // The hooks run with the manager's lock held: the records of a large
    // include are not encoded for nobody.
    const std::scoped_lock lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& session) { return session->EveryEvent(); });
}

std::vector<std::shared_ptr<WebSocketSession>> EventHub::snapshot(bool everyEventOnly) const {
    const std::scoped_lock lock(mutex_);
    if (!everyEventOnly) return {connections_.begin(), connections_.end()};
    std::vector<std::shared_ptr<WebSocketSession>> open;
    for (const auto& session : connections_) {
        if (session->EveryEvent()) open.push_back(session);
    }
    return open;
}

bool EventHub::add(const std::shared_ptr<WebSocketSession>& session) {
    const std::scoped_lock lock(mutex_);
    if (stopping_) return false;
    connections_.insert(session);
    return true;
}

void EventHub::remove(const std::shared_ptr<WebSocketSession>& session) {
    const std::scoped_lock lock(mutex_);
    connections_.erase(session);
}

}  // namespace web
