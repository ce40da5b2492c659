#pragma once
// Request bodies of the task routes: one JSON value, whatever the content
// type. Keys match exactly or else regardless of letter case; unknown keys are
// ignored; null leaves a list empty; what follows the first value is not
// read. A body that does not decode raises a failure before anything happens.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct PathList {
    std::vector<std::string> Paths;
};

struct IDList {
    std::vector<std::string> IDs;
};

PathList DecodePathList(std::string_view body);
IDList DecodeIDList(std::string_view body);

// A body may come without a content type (scripts, the front end's own
// clients) or as JSON. A browser sends text/plain, forms and multipart to any
// site without asking first, so those are refused.
bool IsJsonContentType(std::optional<std::string_view> contentType);

}  // namespace web
