#pragma once
// Request bodies of the task routes: one JSON value, whatever the content
// type. A path list takes "paths" (text) and "encodedPaths" (each path's
// bytes percent-encoded, for names that are not UTF-8). Keys match exactly or else regardless of letter case; unknown keys are
// ignored; null leaves a list empty; what follows the first value is not
// read. A body that does not decode raises a failure before anything happens.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/text_list.hpp"

namespace web {

// Each list is read straight from the body, without a tree of its values.
struct PathList {
    util::TextList Paths;
};

struct IDList {
    util::TextList IDs;
};

PathList DecodePathList(std::string_view body);
IDList DecodeIDList(std::string_view body);
// Whether the body's top-level key (matched as the lists' keys are) is true;
// false for anything else. Decode the body's list first: it tells a body
// that does not decode.
bool DecodeFlag(std::string_view body, std::string_view key);

// A body may come without a content type (scripts, the front end's own
// clients) or as JSON. A browser sends text/plain, forms and multipart to any
// site without asking first, so those are refused.
bool IsJsonContentType(std::optional<std::string_view> contentType);

}  // namespace web
