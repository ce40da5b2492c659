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

using EventValue = std::variant<std::string, std::int64_t>;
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
// Where an image stands now that another velk changed its file: its state,
// sizes as the image list gives them.
Event ImageStateEvent(const task::TaskImage& image);

}  // namespace web
