#pragma once
// The events of the live channel: what the compression hooks make, how an
// event reads in the log and how it travels to the front end. Plain values,
// no state, no locks.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "app/task/image_model.hpp"
#include "app/util/error.hpp"

namespace web {

// A list member of the events only clients that ask for every event get:
// its JSON text as it goes out, and what the log shows of it.
struct EventList {
    std::string json;
    std::string shown;
};

using EventValue = std::variant<std::string, std::int64_t, EventList>;
// Ordered by name, so both the log line and the JSON text list names in
// ascending byte order.
using Event = std::map<std::string, EventValue>;

// The log form: "map[compressedSize:123 event:COMPRESS_SUCCESS id:1]".
std::string EventText(const Event& event);
// The wire form: compact JSON, names in ascending byte order, no line end.
// Bytes that are not UTF-8 become U+FFFD rather than failing the event.
std::string EventJSON(const Event& event);

Event CompressStartEvent(const task::TaskImage& image);
// Reads the image's CompressedSize now.
Event CompressSuccessEvent(const task::TaskImage& image);
Event CompressFailedEvent(const task::TaskImage& image, const util::Error& error);
// For clients that ask for every event (/ws?events=all):
//   IMAGE_STATE  "files": the record of an image whose file another velk
//                changed, as /images lists it
Event ImageStateEvent(const std::shared_ptr<task::TaskImage>& image);

}  // namespace web
