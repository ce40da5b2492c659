/*
 * Builds the live channel's events and writes them out in two forms, one for the log and one for
 * the wire. The makers fill a sorted map; list members arrive already encoded, with a separate
 * text for the log, so the writers only join pieces. Events about many images are cut into slices,
 * one event each, while a restore's progress goes out image by image. Nothing is kept between
 * calls.
 */
#include "app/web/ws_event.hpp"

#include <algorithm>

#include <fmt/format.h>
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

// The images in slices of at most kImagesPerEvent.
template <class Make>
std::vector<Event> Sliced(const task::ImageList& images, Make make) {
    // With kImagesPerEvent at 1000, 2500 images make three events of 1000, 1000 and 500, in list
    // order; an empty list makes none.
    std::vector<Event> events;
    for (std::size_t begin = 0; begin < images.size(); begin += kImagesPerEvent) {
        const std::size_t end = std::min(images.size(), begin + kImagesPerEvent);
        events.push_back(make(task::ImageList(images.begin() + static_cast<std::ptrdiff_t>(begin),
                                              images.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    return events;
}

}  // namespace

std::string EventText(const Event& event) {
    std::string text = "map[";
    for (const auto& [name, value] : event) {
        // "map[" is 4 characters, so the space is left out before the first member only.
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
            // Spliced in unchecked and unescaped: whoever makes an EventList must give it valid
            // JSON, or the whole event is unreadable to the client.
            text += list->json;
        } else {
            text += std::to_string(std::get<std::int64_t>(value));
        }
    }
    text += '}';
    return text;
}

Event CompressStartEvent(const task::TaskImage& image) { return {{"event", "COMPRESS_START"}, {"id", image.ID}}; }

std::string_view FailureWord(task::Outcome outcome) {
    switch (outcome) {
        case task::Outcome::NotSmaller: return "COMPRESS_LARGER";
        case task::Outcome::FileFailed: return "COMPRESS_FILE_FAILED";
        default: return "COMPRESS_FAILED";
    }
}

std::string_view FailureWord(const task::TaskImage& image) {
    // The words are string literals, so the view returned outlives the image. A failed image with
    // no recorded outcome counts as Outcome::Failed and gets COMPRESS_FAILED.
    if (image.State() != task::ImageState::Failed) return {};
    return FailureWord(image.LastOutcome().value_or(task::Outcome::Failed));
}

Event CompressEndEvent(const task::TaskImage& image, const task::CompressionReport& report) {
    if (report.Succeeded()) {
        Event event{{"event", "COMPRESS_SUCCESS"}, {"id", image.ID}, {"compressedSize", image.CompressedSize.load()}};
        // The setting it was compressed under, and what the tools did.
        const task::ResultFacts facts = image.Facts();
        // Empty facts are left out, so a client must take profile and done as optional.
        if (!facts.profile.empty()) event.emplace("profile", facts.profile);
        if (!facts.done.empty()) event.emplace("done", facts.done);
        return event;
    }
    // The event's name is the same for every failure and "error" tells them apart: NotSmaller goes
    // out as event COMPRESS_FAILED with error COMPRESS_LARGER.
    Event event{{"event", "COMPRESS_FAILED"}, {"id", image.ID}, {"error", std::string(FailureWord(report.outcome))}};
    if (const task::FailureReason reason = report.reason; reason != task::FailureReason::None) {
        event.emplace("reason", std::string(task::ReasonCode(reason)));
        event.emplace("message", std::string(task::ReasonMessage(reason)));
    }
    return event;
}

Event PausedEvent(bool paused) { return {{"event", paused ? "COMPRESS_PAUSED" : "COMPRESS_RESUMED"}}; }

std::vector<Event> ImageRecordEvents(std::string_view name, const task::ImageList& images) {
    // Sliced runs the lambda before it returns, so the captured view of name need only last for
    // this call.
    return Sliced(images, [name](const task::ImageList& slice) {
        // The log gets just a count, such as "[1000 images]", while the wire gets the full
        // records.
        return Event{{"event", std::string(name)},
                     {"files", EventList{jsonableTaskImages(slice), fmt::format("[{} images]", slice.size())}}};
    });
}

std::vector<Event> ImagesRemovedEvents(const task::ImageList& images) {
    return Sliced(images, [](const task::ImageList& slice) {
        std::string json = "[";
        std::string shown = "[";
        for (const auto& image : slice) {
            // Both texts start as one bracket and grow together, so one test serves both: ids a
            // and b give ["a","b"] for the wire and [a b] for the log.
            if (json.size() > 1) {
                json += ',';
                shown += ' ';
            }
            json += JsonText(image->ID);
            shown += image->ID;
        }
        return Event{{"event", "IMAGE_REMOVED"}, {"ids", EventList{json + ']', shown + ']'}}};
    });
}

// The number travels as a string, the form /watch's reply gives it in, so the two compare equal;
// found stays a JSON number.
Event IncludeProgressEvent(std::uint64_t include, std::size_t found) {
    return {{"event", "INCLUDE_PROGRESS"},
            {"found", static_cast<std::int64_t>(found)},
            {"include", std::to_string(include)}};
}

Event RestoreProgressEvent(const std::shared_ptr<task::TaskImage>& image, const util::Error& refusal, std::size_t done,
                           std::size_t total) {
    // The record is encoded during this call, so it shows the image as it stands after its restore
    // ended, refused or not.
    Event event{{"event", refusal ? "RESTORE_FAILED" : "RESTORE_SUCCESS"},
                {"id", image->ID},
                {"files", EventList{jsonableTaskImages({image}), "[1 images]"}},
                {"done", static_cast<std::int64_t>(done)},
                {"total", static_cast<std::int64_t>(total)}};
    if (refusal) event.emplace("reason", refusal.Text());
    return event;
}

}  // namespace web
