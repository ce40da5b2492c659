/*
 * Finds the route for a method and an already decoded path by comparing both segment by segment.
 * Handle fills the table in order, Find walks it through Match, and a miss is tried once more with
 * the trailing slash added or dropped. DecodePath has to run before Find, so an escaped "/" splits
 * segments like a plain one.
 */
#include "app/web/router.hpp"

namespace web {
namespace {

// Empty pieces are kept: "/info" gives "" and "info", while "/info/" gives a third, empty one,
// which is why the two don't match. The views point into path, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, std::string handlerName, Handler handler, Runs runs) {
    routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handlerName), std::move(handler), runs});
}

std::optional<Params> Router::Match(const Route& route, std::string_view path) const {
    const auto want = Segments(route.pattern);
    const auto have = Segments(path);
    if (want.size() != have.size()) return std::nullopt;
    Params params;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!want[i].empty() && want[i].front() == ':') {
            // A named segment needs text: "/image/7/" doesn't match "/image/:id/:type" with an
            // empty type.
            if (have[i].empty()) return std::nullopt;
            params.emplace_back(std::string{want[i].substr(1)}, std::string{have[i]});
        } else if (want[i] != have[i]) {
            return std::nullopt;
        }
    }
    return params;
}

// The first match in order of registration wins. The method must be equal too, so a known path
// under another method ends as NotFound.
Router::Lookup Router::Find(std::string_view method, std::string_view path) const {
    Lookup lookup;
    for (const auto& route : routes_) {
        if (route.method != method) continue;
        if (auto params = Match(route, path)) {
            lookup.outcome = Lookup::Outcome::Found;
            // Points into routes_, so a later Handle call could leave it dangling.
            lookup.route = &route;
            lookup.params = std::move(*params);
            return lookup;
        }
    }
    // A path that differs from a route of this method only by a trailing "/".
    std::string other;
    // The size check keeps "/" from being cut down to an empty path.
    if (path.size() > 1 && path.back() == '/') {
        other = std::string{path.substr(0, path.size() - 1)};
    } else {
        other = std::string{path} + "/";
    }
    for (const auto& route : routes_) {
        if (route.method == method && Match(route, other)) {
            lookup.outcome = Lookup::Outcome::RedirectTrailingSlash;
            lookup.redirectPath = std::move(other);
            return lookup;
        }
    }
    return lookup;
}

std::optional<std::string> DecodePath(std::string_view rawPath) {
    std::string decoded;
    decoded.reserve(rawPath.size());
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
        if (rawPath[i] != '%') {
            decoded += rawPath[i];
            continue;
        }
        // Both digits must be there: "%4" at the end fails, "%41" becomes 4 * 16 + 1 = 65, "A".
        if (i + 2 >= rawPath.size()) return std::nullopt;
        const int high = HexValue(rawPath[i + 1]);
        const int low = HexValue(rawPath[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

}  // namespace web
