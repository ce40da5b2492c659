/*
 * Looks a name up in the embedded files and answers with 404, 304 or the file's whole content.
 * Index and Asset differ only in where the name comes from. The tag made from the stored hash goes
 * out with both the 304 and the 200; when it comes back in If-None-Match, NoneMatchNames decides
 * whether the content must be sent again. The lookup is a binary search, so the span must be
 * sorted by name.
 */
#include "app/web/page.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "app/util/text.hpp"

namespace web {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
    struct Known {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Known, 9> known{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // The last dot counts: "app.min.js" is looked up as ".js".
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot);
        for (const auto& entry : known) {
            if (util::EqualFoldAscii(extension, entry.extension)) return entry.type;
        }
    }
    return "application/octet-stream";
}

// etag must come with its quotes, as send builds it, because the quoted texts are compared. For
// the list W/"a", "b" and the etag "b", the first turn strips W/ and finds no match, and the
// second matches.
bool NoneMatchNames(std::string_view ifNoneMatch, std::string_view etag) {
    while (true) {
        const auto comma = ifNoneMatch.find(',');
        // Without a comma, find gives npos and substr takes all that is left, so the last tag
        // needs no case of its own.
        std::string_view tag = Trim(ifNoneMatch.substr(0, comma));
        if (tag == "*") return true;
        // If-None-Match compares weakly: W/"x" names "x".
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == etag) return true;
        if (comma == std::string_view::npos) return false;
        ifNoneMatch.remove_prefix(comma + 1);
    }
}

void WebPage::Index(Context& context) const { send(context, "index.html"); }

void WebPage::Asset(Context& context) const { send(context, context.Param("name")); }

void WebPage::send(Context& context, std::string_view name) const {
    const auto file =
        std::lower_bound(files_.begin(), files_.end(), name,
                         [](const EmbeddedFile& entry, std::string_view wanted) { return entry.name < wanted; });
    // lower_bound gives the first entry not less than the name, which may be a different file, so
    // the name is compared as well.
    if (file == files_.end() || file->name != name) {
        context.Text(404, "text/plain", "404 page not found");
        return;
    }
    const std::string etag = "\"" + std::string(file->sha256.substr(0, 32)) + "\"";
    const HeaderField common[] = {
        {"ETag", etag},
        {"Cache-Control", "no-cache"},
        {"Content-Security-Policy", kPageSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Type", ContentTypeOf(file->name)},
    };
    if (const auto ifNoneMatch = context.Header("If-None-Match"); ifNoneMatch && NoneMatchNames(*ifNoneMatch, etag)) {
        context.Reply(304, common, {});
        return;
    }
    context.Reply(200, common, std::string(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
}

}  // namespace web
