#include "app/web/ws_event.hpp"

#include <nlohmann/json.hpp>

#include "app/web/task.hpp"

namespace web {
namespace {

std::string ValueText(const EventValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* list = std::get_if<EventList>(&value)) return list->shown;
    return std::to_string(std::get<std::int64_t>(value));
}

std::string JsonText(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    // Written as the library writes an object (the map keeps the names
    // sorted), with list members spliced in as they were encoded.
    std::string text = "{";
    for (const auto& [name, value] : event) {
        if (text.size() > 1) text += ',';
        text += JsonText(name);
        text += ':';
        if (const auto* string = std::get_if<std::string>(&value)) {
            text += JsonText(*string);
        } else if (const auto* list = std::get_if<EventList>(&value)) {
            text += list->json;
        } else {
            text += std::to_string(std::get<std::int64_t>(value));
        }
    }
    text += '}';
    return text;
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

Event ImageStateEvent(const std::shared_ptr<task::TaskImage>& image) {
    return {{"event", "IMAGE_STATE"}, {"files", EventList{jsonableTaskImages({image}), "[1 images]"}}};
}

}  // namespace web
