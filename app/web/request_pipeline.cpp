#include "app/web/request_pipeline.hpp"

#include <chrono>
#include <optional>

#include "app/util/failure.hpp"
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

// The address the request log names: a proxy's headers win over the socket.
std::string ClientIp(const Request& request, const std::string& socketIp) {
    for (const char* name : {"X-Real-Ip", "X-Forwarded-For"}) {
        const auto found = request.find(name);
        if (found == request.end()) continue;
        std::string_view value(found->value().data(), found->value().size());
        value = value.substr(0, value.find(','));
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        if (!value.empty()) return std::string{value};
    }
    return socketIp;
}

// The path part of the request target, before any query.
std::string_view RawPath(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

void Dispatch(const ServerCore& core, Context& context, const Router::Lookup& lookup) {
    const Request& request = context.Req();
    if (!core.guard.Allows(HeaderValue(request, http::field::host), HeaderValue(request, http::field::origin))) {
        context.Text(403, "text/plain; charset=utf-8", "403 Forbidden\n");
        return;
    }
    switch (lookup.outcome) {
        case Router::Lookup::Outcome::Found:
            lookup.route->handler(context);
            return;
        case Router::Lookup::Outcome::RedirectTrailingSlash: {
            std::string location = lookup.redirectPath;
            const std::string_view target(request.target().data(), request.target().size());
            if (const auto query = target.find('?'); query != std::string_view::npos) location += target.substr(query);
            context.Redirect(request.method() == http::verb::get ? 301 : 307, std::move(location));
            return;
        }
        case Router::Lookup::Outcome::NotFound:
            context.Text(404, "text/plain", "404 page not found");
            return;
    }
}

bool Recover(const ServerCore& core, Context& context, std::string_view text, std::string_view trace) {
    core.log.WriteRaw(FormatRecovery(std::chrono::system_clock::now(), text, trace));
    // A reply that was already under way cannot be taken back: close instead.
    if (context.Replied()) return false;
    context.Status(500);
    return !context.ReplyBroken() && context.Req().keep_alive();
}

}  // namespace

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
    try {
        Dispatch(core, context, lookup);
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
    record.clientAddress = ClientIp(request, peer.ip);
    record.method = method;
    record.path = *path;
    record.errors = context.Errors();
    core.log.WriteRaw(FormatRequestLog(record));
    return !context.ReplyBroken() && request.keep_alive();
}

}  // namespace web
