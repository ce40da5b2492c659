// Feeds arbitrary request paths to the percent-decoding and the router with
// the service's own route patterns: whatever is found must be consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/web/router.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const web::Router& Routes() {
    static const web::Router router = [] {
        web::Router routes;
        for (const char* pattern :
             {"/ws", "/info", "/include", "/remove", "/restore", "/compress", "/images", "/image/:id/:type"}) {
            routes.Handle("GET", pattern, pattern, [](web::Context&) {});
            routes.Handle("POST", pattern, pattern, [](web::Context&) {});
        }
        return routes;
    }();
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
    const auto decoded = web::DecodePath(raw);
    if (!decoded) return 0;
    // Every escape is three characters that become one byte.
    require(decoded->size() <= raw.size());
    const auto lookup = Routes().Find(size % 2 == 0 ? "GET" : "POST", *decoded);
    switch (lookup.outcome) {
        case web::Router::Lookup::Outcome::Found:
            require(lookup.route != nullptr);
            for (const auto& [name, value] : lookup.params) {
                require(!value.empty());
                require(value.find('/') == std::string::npos);
            }
            break;
        case web::Router::Lookup::Outcome::RedirectTrailingSlash:
            require(!lookup.redirectPath.empty() && lookup.redirectPath != *decoded);
            break;
        case web::Router::Lookup::Outcome::NotFound: break;
    }
    return 0;
}
