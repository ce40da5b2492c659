/*
 * Turns the settings held in a SettingsBook into JSON, and a JSON body back into settings. Put
 * lays the body over a copy of the choice that holds now, hands the result to the book and answers
 * with what the book then holds; Get answers in the same shape. The body is checked while that
 * copy is built, so a bad one returns 400 before the book is asked to change. The helpers' error
 * texts go up unchanged and become the "error" of that reply.
 */
#include "app/web/settings_routes.hpp"

#include <fmt/format.h>

#include "app/util/slash_path.hpp"
#include "app/web/browse.hpp"
#include "app/web/request_body.hpp"
#include "app/web/router.hpp"

namespace web {
namespace {

nlohmann::json Entry(const img::CompressionSettings& settings) {
    return {{"keepMetadata", settings.keepMetadata}, {"profile", std::string(img::ProfileName(settings.profile))}};
}

// Shows a value as JSON, so a string keeps its quotes in the message. With the replace handler,
// dump writes U+FFFD for bytes that are not UTF-8 instead of throwing.
std::string Text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<img::CompressionSettings> SettingsOf(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) return util::Error(fmt::format("{} must be an object", what));
    const auto profile = value.find("profile");
    if (profile == value.end() || !profile->is_string()) {
        return util::Error(fmt::format("{} needs a \"profile\": lossless, balanced or smaller", what));
    }
    const std::optional<img::Profile> named = img::ProfileNamed(profile->get<std::string>());
    if (!named) {
        return util::Error(fmt::format("{}: unknown profile {}: lossless, balanced or smaller", what, Text(*profile)));
    }
    // An entry without "keepMetadata" gets true, not the value held before: {"profile":"smaller"}
    // turns metadata keeping back on.
    img::CompressionSettings settings{*named, true};
    if (const auto keep = value.find("keepMetadata"); keep != value.end()) {
        if (!keep->is_boolean()) return util::Error(fmt::format("{}: \"keepMetadata\" must be true or false", what));
        settings.keepMetadata = keep->get<bool>();
    }
    return settings;
}

util::Result<std::string> FolderOf(const nlohmann::json& entry) {
    std::optional<std::string> path;
    // "encodedPath" wins when both are given, and a bad one is an error, not a fall back to
    // "path". SettingsJson writes both, so an entry sent back as it came is read from its encoded
    // form.
    if (const auto encoded = entry.find("encodedPath"); encoded != entry.end()) {
        if (!encoded->is_string()) return util::Error("\"encodedPath\" must be a percent-encoded path");
        path = DecodePath(encoded->get<std::string>());
        if (!path)
            return util::Error(fmt::format("\"encodedPath\" holds {}, not a percent-encoded path", Text(*encoded)));
    } else if (const auto text = entry.find("path"); text != entry.end() && text->is_string()) {
        path = text->get<std::string>();
    }
    if (!path) return util::Error("a folder needs its \"path\" or \"encodedPath\"");
    // Checked after decoding, so it is the decoded path that must begin with a slash; an empty
    // path fails here too.
    if (!path->starts_with('/')) return util::Error("path must be absolute");
    return util::CleanSlashPath(*path);
}

}  // namespace

nlohmann::json SettingsJson(const task::SettingsChoice& choice) {
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& [path, settings] : choice.folders) {
        nlohmann::json entry = Entry(settings);
        entry["encodedPath"] = PercentEncodePath(path);
        entry["path"] = path;
        folders.push_back(std::move(entry));
    }
    return {{"folders", folders}, {"global", Entry(choice.global)}};
}

util::Result<task::SettingsChoice> SettingsFromBody(std::string_view body, const task::SettingsChoice& now) {
    // The false turns exceptions off: malformed or empty text comes back as a discarded value,
    // which the next line refuses.
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return util::Error("the body must be a JSON object");
    task::SettingsChoice choice = now;
    if (const auto global = value.find("global"); global != value.end()) {
        util::Result<img::CompressionSettings> settings = SettingsOf(*global, "\"global\"");
        if (!settings) return settings.Error();
        choice.global = *settings;
    }
    if (const auto folders = value.find("folders"); folders != value.end()) {
        if (!folders->is_array()) return util::Error("\"folders\" must be a list");
        // A given list replaces the whole set: with /a and /b held, a list of only /a drops /b,
        // and an empty list drops both.
        choice.folders.clear();
        for (const auto& entry : *folders) {
            if (!entry.is_object()) return util::Error("each of \"folders\" must be an object");
            util::Result<std::string> path = FolderOf(entry);
            if (!path) return path.Error();
            util::Result<img::CompressionSettings> settings = SettingsOf(entry, "a folder");
            if (!settings) return settings.Error();
            // The key is the cleaned path, so of two entries that clean to the same folder the
            // later one holds.
            choice.folders.insert_or_assign(std::move(path).Value(), *settings);
        }
    }
    return choice;
}

void SettingsRoutes::Get(Context& context) const { context.JSON(200, SettingsJson(book_.Get())); }

void SettingsRoutes::Put(Context& context) const {
    if (!IsJsonContentType(context.Header("Content-Type"))) {
        context.Text(415, "text/plain; charset=utf-8", "415 Unsupported Media Type\n");
        return;
    }
    util::Result<task::SettingsChoice> choice = SettingsFromBody(context.Body(), book_.Get());
    if (!choice) {
        context.JSON(400, {{"error", choice.Error().Text()}});
        return;
    }
    // The body has passed its checks by now, so an error here comes from the book and is answered
    // 500, not 400.
    if (util::Error error = book_.Put(std::move(choice).Value())) {
        context.JSON(500, {{"error", error.Text()}});
        return;
    }
    context.JSON(200, SettingsJson(book_.Get()));
}

}  // namespace web
