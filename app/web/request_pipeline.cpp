#include "app/web/request_pipeline.hpp"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/util/failure.hpp"
#include "app/util/thread_annotations.hpp"
#include "app/web/access_token.hpp"
#include "app/web/limits.hpp"
#include "app/web/reply_channel.hpp"
#include "app/web/request.hpp"
#include "app/web/request_log.hpp"

namespace web {
namespace {

std::optional<std::string_view> HeaderValue(const Request& request, http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// The path part of the request target, before any query.
std::string_view RawPath(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

// The trailing-slash redirect's location, made from the path as it came
// (still percent-encoded) and never from its decoded bytes.
std::string RedirectLocation(std::string_view target, std::string_view decodedPath) {
    const std::string_view rawPath = RawPath(target);
    std::string location;
    if (decodedPath.size() > 1 && decodedPath.back() == '/') {
        std::size_t cut = 1;
        if (rawPath.back() != '/') cut = 3;  // the "/" came as %2F
        location = std::string{rawPath.substr(0, rawPath.size() - std::min(cut, rawPath.size()))};
    } else {
        location = std::string{rawPath} + "/";
    }
    if (const auto query = target.find('?'); query != std::string_view::npos) location += target.substr(query);
    return location;
}

void Unauthorized(Context& context) {
    context.CloseAfterReply();
    const HeaderField headers[] = {{"Content-Type", "text/plain; charset=utf-8"},
                                   {"WWW-Authenticate", "Bearer realm=\"velk\""}};
    context.Reply(401, headers, "401 Unauthorized\n");
}

bool ShowsToken(const ServerCore& core, const Request& request) {
    if (!core.token) return false;
    const auto authorization = HeaderValue(request, http::field::authorization);
    const auto cookies = HeaderValue(request, http::field::cookie);
    const std::string presented = PresentedToken(authorization.value_or(""), cookies.value_or(""));
    return !presented.empty() && core.token->Matches(presented);
}

// GET /?token=…, the link the service prints: the token becomes a cookie that
// the page's own requests carry, and the address bar loses it.
void AcceptTokenLink(const ServerCore& core, Context& context, std::string_view candidate) {
    if (!core.token || !core.token->Matches(candidate)) return Unauthorized(context);
    const std::string cookie =
        fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", AccessToken::kCookieName, core.token->Text());
    const HeaderField headers[] = {{"Location", "/"}, {"Set-Cookie", cookie}, {"Cache-Control", "no-store"}};
    context.Reply(303, headers, {});
}

void Dispatch(const ServerCore& core, Context& context, const Router::Lookup& lookup, const Peer& peer) {
    const Request& request = context.Req();
    if (!core.guard.Allows(HeaderValue(request, http::field::host), HeaderValue(request, http::field::origin),
                           peer.localIp)) {
        context.Text(403, "text/plain; charset=utf-8", "403 Forbidden\n");
        return;
    }
    if (request.method() == http::verb::get && context.Path() == "/") {
        if (const auto candidate = context.Query("token")) return AcceptTokenLink(core, context, *candidate);
    }
    // Off this machine's loopback nobody can tell who asks: the token must.
    if (peer.trust != PeerTrust::SameAccount && !ShowsToken(core, request)) return Unauthorized(context);
    switch (lookup.outcome) {
        case Router::Lookup::Outcome::Found: lookup.route->handler(context); return;
        case Router::Lookup::Outcome::RedirectTrailingSlash: {
            const std::string_view target(request.target().data(), request.target().size());
            context.Redirect(request.method() == http::verb::get ? 301 : 307, RedirectLocation(target, context.Path()));
            return;
        }
        case Router::Lookup::Outcome::NotFound: context.Text(404, "text/plain", "404 page not found"); return;
    }
}

// A request that held megabytes (a long list of identifiers, the list of
// twenty thousand images) leaves them in the allocator's free lists, where
// they would stay for the life of the service: handed back to the system.
void GiveBackLargeMemory(std::size_t held) {
    if (held >= limits::kReturnMemoryAfterBytes) ::malloc_trim(0);
}

bool Recover(const ServerCore& core, Context& context, std::string_view text, std::string_view trace) {
    core.log.WriteRaw(FormatRecovery(std::chrono::system_clock::now(), text, trace));
    // A reply that was already under way cannot be taken back: close instead.
    if (context.Replied()) return false;
    context.Status(500);
    return !context.ReplyBroken() && context.Req().keep_alive();
}

// The log line of a request whose connection was handed over: written once
// both the pipeline and the connection's new owner are done with it, with the
// status the new owner reported (101 unless it said otherwise).
class LateLogLine {
public:
    explicit LateLogLine(util::LogBackend& log) : log_(log) {}
    ~LateLogLine() {
        const util::MutexLock lock(mutex_);
        if (!complete_) return;
        if (reported_) record_.status = *reported_;
        log_.WriteRaw(FormatRequestLog(record_));
    }
    LateLogLine(const LateLogLine&) = delete;
    LateLogLine& operator=(const LateLogLine&) = delete;

    void Complete(RequestRecord record) {
        const util::MutexLock lock(mutex_);
        record_ = std::move(record);
        complete_ = true;
    }
    void Report(unsigned status) {
        const util::MutexLock lock(mutex_);
        reported_ = status;
    }

private:
    util::LogBackend& log_;
    util::Mutex mutex_;
    RequestRecord record_ VELK_GUARDED_BY(mutex_);
    bool complete_ VELK_GUARDED_BY(mutex_) = false;
    std::optional<unsigned> reported_ VELK_GUARDED_BY(mutex_);
};

}  // namespace

Runs RunsOn(const ServerCore& core, const Request& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const auto path = DecodePath(RawPath(target));
    if (!path) return Runs::OnIoThread;
    const std::string_view method(request.method_string().data(), request.method_string().size());
    const Router::Lookup lookup = core.router.Find(method, *path);
    if (lookup.outcome != Router::Lookup::Outcome::Found) return Runs::OnIoThread;
    return lookup.route->runs;
}

bool ServeRequest(const ServerCore& core, const Request& request, const Peer& peer, ReplyChannel& channel) {
    const auto started = std::chrono::steady_clock::now();
    const std::string_view target(request.target().data(), request.target().size());
    const auto path = DecodePath(RawPath(target));
    if (!path) {
        StringResponse response{http::status::bad_request, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "400 Bad Request\n";
        response.keep_alive(false);
        response.prepare_payload();
        (void)channel.Send(response);
        return false;
    }
    const std::string method{request.method_string()};
    Router::Lookup lookup = core.router.Find(method, *path);
    Context context(request, *path, std::move(lookup.params), peer.address, channel);
    auto lateLine = std::make_shared<LateLogLine>(core.log);
    context.OnLateStatus([lateLine](unsigned status) { lateLine->Report(status); });
    try {
        Dispatch(core, context, lookup, peer);
        if (!context.Replied()) context.Status(200);
    } catch (const util::Failure& failure) {
        return Recover(core, context, failure.Text(), failure.Trace());
    } catch (const std::exception& failure) {
        return Recover(core, context, failure.what(), "(no trace)");
    }
    RequestRecord record;
    record.finished = std::chrono::system_clock::now();
    record.status = context.StatusCode();
    record.taken = std::chrono::steady_clock::now() - started;
    // The socket's peer: a header would name whatever its sender chose.
    record.clientAddress = peer.ip;
    record.method = method;
    record.path = *path;
    record.errors = context.Errors();
    if (context.WasHandedOver()) {
        lateLine->Complete(std::move(record));
    } else {
        core.log.WriteRaw(FormatRequestLog(record));
    }
    GiveBackLargeMemory(request.body().size() + context.ReplyBytes());
    return !context.ReplyBroken() && !context.Closing() && request.keep_alive();
}

}  // namespace web
