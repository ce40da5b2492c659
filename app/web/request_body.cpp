#include "app/web/request_body.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/util/panic_if.hpp"
#include "app/util/text.hpp"
#include "app/web/limits.hpp"

namespace web {
namespace {

using Json = nlohmann::ordered_json;  // keeps the keys in the order they came

struct TooDeep {};

// Builds the value as the library's own parser does, but gives up as soon as
// arrays and objects nest deeper than any request needs: eight megabytes of
// "[" would otherwise become millions of nested values.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(Json& result) : dom_(result, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool start_object(std::size_t size) {
        enter();
        return dom_.start_object(size);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return dom_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    void enter() {
        if (++depth_ > limits::kMaxJsonDepth) throw TooDeep{};
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
};

// Reads the list under key from a body that holds one JSON object.
std::vector<std::string> DecodeList(std::string_view body, std::string_view key, std::string_view type) {
    Json value;
    try {
        DepthLimitedBuilder builder(value);
        // Not strict: what follows the first value is not read.
        (void)Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json, false);
    } catch (const Json::exception& error) {
        util::PanicIf(util::Error(fmt::format("decode {}: {}", type, error.what())));
    } catch (const TooDeep&) {
        util::PanicIf(util::Error(fmt::format("decode {}: nested deeper than {} levels", type, limits::kMaxJsonDepth)));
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

bool IsJsonContentType(std::optional<std::string_view> contentType) {
    if (!contentType) return true;
    std::string_view media = contentType->substr(0, contentType->find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return util::EqualFoldAscii(media, "application/json");
}

}  // namespace web
