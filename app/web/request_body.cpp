#include "app/web/request_body.hpp"

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/util/panic_if.hpp"
#include "app/util/text.hpp"

namespace web {
namespace {

using Json = nlohmann::ordered_json;  // keeps the keys in the order they came

// Reads the list under key from a body that holds one JSON object.
std::vector<std::string> DecodeList(std::string_view body, std::string_view key, std::string_view type) {
    std::istringstream in{std::string{body}};
    Json value;
    try {
        in >> value;
    } catch (const Json::exception& error) {
        util::PanicIf(util::Error(fmt::format("decode {}: {}", type, error.what())));
    }
    if (value.is_null()) return {};
    util::PanicIf(!value.is_object(),
                  fmt::format("decode {}: cannot take a JSON {} as {}", type, value.type_name(), type));
    // An exact key wins over keys that differ only in letter case; among
    // equals the last one counts.
    const Json* chosen = nullptr;
    bool exact = false;
    for (const auto& [name, item] : value.items()) {
        if (name == key) {
            chosen = &item;
            exact = true;
        } else if (!exact && util::EqualFoldAscii(name, key)) {
            chosen = &item;
        }
    }
    std::vector<std::string> list;
    if (chosen == nullptr || chosen->is_null()) return list;
    util::PanicIf(!chosen->is_array(),
                  fmt::format("decode {}: \"{}\" is a JSON {}, not a list of strings", type, key, chosen->type_name()));
    for (const auto& element : *chosen) {
        // As Go's decoder does: a null element is an empty string.
        if (element.is_null()) {
            list.emplace_back();
            continue;
        }
        util::PanicIf(!element.is_string(), fmt::format("decode {}: \"{}\" holds a JSON {}, not a string", type, key,
                                                        element.type_name()));
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace

PathList DecodePathList(std::string_view body) { return PathList{DecodeList(body, "paths", "PathList")}; }

IDList DecodeIDList(std::string_view body) { return IDList{DecodeList(body, "ids", "IDList")}; }

}  // namespace web
