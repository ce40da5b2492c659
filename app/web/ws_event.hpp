#pragma once
// The events of the live channel: what the compression hooks make, how an
// event reads in the log and how it travels to the front end. Plain values,
// no state, no locks.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/task/task_manager.hpp"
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

// The word a compression that did not succeed goes by on the wire:
// "COMPRESS_LARGER", "COMPRESS_FILE_FAILED" or "COMPRESS_FAILED".
std::string_view FailureWord(task::Outcome outcome);
// The word of the image's last compression while the list shows it failed;
// empty otherwise.
std::string_view FailureWord(const task::TaskImage& image);

Event CompressStartEvent(const task::TaskImage& image);
// COMPRESS_SUCCESS, with the image's CompressedSize read now, or
// COMPRESS_FAILED with its word ("error") and, when there is a reason, the
// reason's code and message ("reason", "message").
Event CompressEndEvent(const task::TaskImage& image, const task::CompressionReport& report);
// COMPRESS_PAUSED or COMPRESS_RESUMED, no other member: the compressions
// were paused or resumed (for every client, as the compression events).
Event PausedEvent(bool paused);

// The events of changes to the list, for clients that ask for every event
// (/ws?events=all). Each holds at most kImagesPerEvent images; more images
// make more events, in list order.
//   IMAGE_ADDED     "files": the records an include registered, as /images lists them
//   IMAGE_REMOVED   "ids": the identifiers of the images taken off the list
//   IMAGE_RESTORED  "files": the records of images put back to their originals
//   IMAGE_STATE     "files": the records of images whose state a request changed
//                   (queued again, or taken off the queue), or whose file
//                   another velk changed
//   INCLUDE_PROGRESS "include": the include's number, as its reply gives it;
//                   "found": how many images its walk has found so far
//   RESTORE_SUCCESS / RESTORE_FAILED  one image of a restore, as its restore
//                   ended: "id", "files" (its record now), "done" and "total"
//                   (images of that restore ended so far, of all it has);
//                   RESTORE_FAILED also "reason", as /restore's reply says it
inline constexpr std::size_t kImagesPerEvent = 1000;
std::vector<Event> ImageRecordEvents(std::string_view name, const task::ImageList& images);
std::vector<Event> ImagesRemovedEvents(const task::ImageList& images);
Event IncludeProgressEvent(std::uint64_t include, std::size_t found);
Event RestoreProgressEvent(const std::shared_ptr<task::TaskImage>& image, const util::Error& refusal, std::size_t done,
                           std::size_t total);

}  // namespace web
