#include "app/web/ws_event.hpp"

#include <nlohmann/json.hpp>

namespace web {
namespace {

std::string ValueText(const EventValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::to_string(std::get<std::int64_t>(value));
}

}  // namespace

std::string EventText(const Event& event) {
    std::string text = "map[";
    for (const auto& [name, value] : event) {
        if (text.size() > 4) text += ' ';
        text += name;
        text += ':';
        text += ValueText(value);
    }
    text += ']';
    return text;
}

std::string EventJSON(const Event& event) {
    // nlohmann's default object is a std::map, which keeps the names sorted.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : event) {
        std::visit([&object, &name](const auto& member) { object[name] = member; }, value);
    }
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Event CompressStartEvent(const task::TaskImage& image) {
    return {{"event", "COMPRESS_START"}, {"id", image.ID}};
}

Event CompressSuccessEvent(const task::TaskImage& image) {
    return {{"event", "COMPRESS_SUCCESS"}, {"id", image.ID}, {"compressedSize", image.CompressedSize.load()}};
}

Event CompressFailedEvent(const task::TaskImage& image, const util::Error& error) {
    return {{"event", "COMPRESS_FAILED"}, {"id", image.ID}, {"error", error.Text()}};
}

Event ImageStateEvent(const task::TaskImage& image) {
    Event event{{"event", "IMAGE_STATE"},
                {"id", image.ID},
                {"originalSize", image.OriginalSize.load()},
                {"state", std::string(task::StateName(image.State()))}};
    if (image.IsCompressed()) event.emplace("compressedSize", image.CompressedSize.load());
    return event;
}

}  // namespace web
