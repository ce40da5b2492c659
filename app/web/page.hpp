#pragma once
// The service's own web page: GET / answers index.html and GET /assets/:name
// every other file of the web folder, from the copies built into the binary.
// Each reply carries an ETag made from the file's hash (If-None-Match -> 304),
// "Cache-Control: no-cache" (the browser asks again, cheaply, after an
// update) and headers that keep the page to its own origin. No state.
#include <span>
#include <string_view>

#include "app/web/context.hpp"
#include "app/web/embedded_files.hpp"

namespace web {

class WebPage {
public:
    explicit WebPage(std::span<const EmbeddedFile> files) : files_(files) {}

    void Index(Context& context) const;
    void Asset(Context& context) const;

private:
    void send(Context& context, std::string_view name) const;

    std::span<const EmbeddedFile> files_;
};

// "text/javascript; charset=utf-8" for "app.js"; application/octet-stream
// for an extension the page does not use.
std::string_view ContentTypeOf(std::string_view name);

// Whether an If-None-Match value ("*", or a list of tags, weak or strong)
// names etag.
bool NoneMatchNames(std::string_view ifNoneMatch, std::string_view etag);

// Only the service itself: scripts, styles, connections (the WebSocket
// included) and frames; images also from blob: and data: URLs.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'; object-src 'none'";

}  // namespace web
