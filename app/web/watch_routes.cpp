/*
 * Turns the folder watcher's answers into HTTP replies, and its list changes into a WATCHES event.
 * A request with a body has its content type checked, then its paths are decoded and handed to the
 * watcher; a successful reply ends with the list as read back after that call. Replies and the
 * event share one encoder for the entries, and the JSON helpers allow for paths that are not
 * UTF-8.
 */
#include "app/web/watch_routes.hpp"

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/web/browse.hpp"
#include "app/web/request_body.hpp"
#include "app/web/task.hpp"

namespace web {
namespace {

// Empty when gmtime_r fails or the text does not fit, as strftime then returns 0; 0 seconds gives
// 1970-01-01T00:00:00Z.
std::string Rfc3339(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    struct tm utc {};
    if (::gmtime_r(&time, &utc) == nullptr) return {};
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

// Lets the library judge: a strict dump throws type_error on bytes that are not UTF-8.
bool IsUtf8Text(std::string_view value) {
    try {
        (void)nlohmann::json(value).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

std::string Dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// On false the 415 is already answered, so the caller must return without replying again.
bool TakesBody(Context& context) {
    if (IsJsonContentType(context.Header("Content-Type"))) return true;
    context.Text(415, "text/plain; charset=utf-8", "415 Unsupported Media Type\n");
    return false;
}

}  // namespace

std::string WatchEntriesJSON(const std::vector<watch::WatchEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json one{{"path", entry.path},
                           {"state", std::string(watch::StateName(entry.state))},
                           {"images", entry.images},
                           {"since", Rfc3339(entry.sinceSeconds)}};
        if (!entry.reason.empty()) one["reason"] = entry.reason;
        // Dump puts U+FFFD in place of bad bytes, so such a path can't be recovered from "path";
        // encodedPath keeps its bytes.
        if (!IsUtf8Text(entry.path)) one["encodedPath"] = PercentEncodePath(entry.path);
        list.push_back(std::move(one));
    }
    return Dump(list);
}

void WatchRoutes::Watch(Context& context) {
    if (!TakesBody(context)) return;
    const PathList body = DecodePathList(context.Body());
    if (body.Paths.Empty()) {
        context.JSON(400, {{"error", "no folder to watch"}});
        return;
    }
    // Drawn before the walk, since the progress reported during it carries this number; the reply
    // repeats it so that a client can match the two.
    const std::uint64_t number = manager_.NextIncludeNumber();
    const watch::FolderWatcher::Watched watched = watcher_.Watch(body.Paths.Strings(), task::IncludeProgress{number});
    if (watched.refused) {
        std::string refusals;
        for (const auto& answer : watched.answers) {
            if (!answer.refusal) continue;
            if (!refusals.empty()) refusals += "; ";
            refusals += answer.refusal.Text();
        }
        context.JSON(400, {{"error", refusals}});
        return;
    }
    for (const auto& problem : watched.problems) {
        const int code = problem.error.Code().value();
        // Out of descriptors or memory, the search is incomplete for want of resources, so the
        // whole request answers 503; other problems only list their path under "skipped".
        if (code == EMFILE || code == ENFILE || code == ENOMEM) {
            context.JSON(503, {{"error", problem.error.Text() + ": the folder was not searched whole; try again"}});
            return;
        }
    }
    std::string reply = "{\"files\":";
    AppendTaskImages(reply, watched.added);
    reply += ",\"include\":\"" + std::to_string(number) + '"';
    if (!watched.problems.empty()) {
        nlohmann::json skipped = nlohmann::json::array();
        for (const auto& problem : watched.problems) {
            const std::string reason =
                problem.error.Code() ? util::SystemMessage(problem.error.Code().value()) : problem.error.Text();
            skipped.push_back({{"path", problem.path}, {"reason", reason}});
        }
        reply += ",\"skipped\":" + Dump(skipped);
    }
    reply += ",\"watches\":" + WatchEntriesJSON(watcher_.Watches()) + "}\n";
    context.JSONText(200, std::move(reply));
}

void WatchRoutes::Unwatch(Context& context) {
    if (!TakesBody(context)) return;
    const PathList body = DecodePathList(context.Body());
    watcher_.Unwatch(body.Paths.Strings());
    context.JSONText(200, "{\"ack\":true,\"watches\":" + WatchEntriesJSON(watcher_.Watches()) + "}\n");
}

void WatchRoutes::Watches(Context& context) { context.JSONText(200, WatchEntriesJSON(watcher_.Watches()) + "\n"); }

void WatchRelay::OnWatchesChanged(const std::vector<watch::WatchEntry>& watches) {
    const std::string json = WatchEntriesJSON(watches);
    // The same JSON serves as the wire text and the log text.
    events_.BroadcastToEveryEventClient(Event{{"event", std::string("WATCHES")}, {"watches", EventList{json, json}}});
}

}  // namespace web
