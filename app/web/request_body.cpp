#include "app/web/request_body.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/util/panic_if.hpp"
#include "app/util/text.hpp"
#include "app/web/limits.hpp"
#include "app/web/router.hpp"

namespace web {
namespace {

using Json = nlohmann::json;

struct TooDeep {};

// Reads the list under one key as the body goes by, keeping only that list:
// a body of millions of short strings costs its own bytes, not a tree of
// values and a copy of them. Keys match as the decoder always did: an exact
// key wins over keys that differ only in letter case, and among equals the
// last one counts; what is wrong with a list counts only when that list is
// the one chosen. Nesting deeper than any request needs ends the reading.
class ListReader {
public:
    explicit ListReader(std::string_view key) : key_(key) {}

    bool null() { return scalar("null", Element::Null); }
    bool boolean(bool) { return scalar("boolean", Element::Other); }
    bool number_integer(Json::number_integer_t) { return scalar("number", Element::Other); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar("number", Element::Other); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("number", Element::Other); }
    bool binary(Json::binary_t&) { return scalar("binary", Element::Other); }
    bool string(Json::string_t& value) {
        if (collecting()) {
            current_->list.Add(value);
            return true;
        }
        return scalar("string", Element::Other);
    }
    bool key(Json::string_t& name) {
        if (depth_ != 1) return true;
        if (name == key_) {
            pending_ = &exact_;
        } else if (util::EqualFoldAscii(name, key_)) {
            pending_ = &folded_;
        } else {
            pending_ = nullptr;
        }
        return true;
    }
    bool start_object(std::size_t) { return container("object", Container::Object); }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return container("array", Container::Array); }
    bool end_array() { return leave(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    // The chosen list, or the failure it holds.
    util::TextList Take(std::string_view type) {
        util::PanicIf(!topType_.empty(), fmt::format("decode {}: cannot take a JSON {} as {}", type, topType_, type));
        Candidate& chosen = exact_.seen ? exact_ : folded_;
        util::PanicIf(!chosen.error.empty(), fmt::format("decode {}: {}", type, chosen.error));
        return std::move(chosen.list);
    }

private:
    enum class Element { Null, Other };
    enum class Container { Object, Array };
    struct Candidate {
        bool seen = false;
        util::TextList list;
        std::string error;
    };

    // Inside the chosen key's list, one level down.
    bool collecting() const { return current_ != nullptr && depth_ == 2 && inList_; }

    // The value a key at the top level stands for begins: a list that
    // takes the place of what an earlier key of the same kind held.
    void beginValue() {
        current_ = pending_;
        pending_ = nullptr;
        if (current_ == nullptr) return;
        *current_ = Candidate{};
        current_->seen = true;
    }

    bool scalar(std::string_view typeName, Element element) {
        if (depth_ == 0) {
            if (element != Element::Null) topType_ = typeName;
            return true;
        }
        if (depth_ == 1) {
            beginValue();
            // null leaves the list empty; anything else is not a list.
            if (current_ != nullptr && element != Element::Null) {
                current_->error = fmt::format("\"{}\" is a JSON {}, not a list of strings", key_, typeName);
            }
            current_ = nullptr;
            return true;
        }
        if (collecting()) {
            // As Go's decoder does: a null element is an empty string.
            if (element == Element::Null) {
                current_->list.Add({});
            } else if (current_->error.empty()) {
                current_->error = fmt::format("\"{}\" holds a JSON {}, not a string", key_, typeName);
            }
        }
        return true;
    }

    bool container(std::string_view typeName, Container kind) {
        if (depth_ == 0 && kind != Container::Object) topType_ = typeName;
        if (depth_ == 1) {
            beginValue();
            if (current_ != nullptr && kind != Container::Array) {
                current_->error = fmt::format("\"{}\" is a JSON {}, not a list of strings", key_, typeName);
            }
            inList_ = current_ != nullptr && kind == Container::Array;
        } else if (collecting() && current_->error.empty()) {
            current_->error = fmt::format("\"{}\" holds a JSON {}, not a string", key_, typeName);
        }
        if (++depth_ > limits::kMaxJsonDepth) throw TooDeep{};
        return true;
    }

    bool leave() {
        --depth_;
        if (depth_ == 1) {
            current_ = nullptr;
            inList_ = false;
        }
        return true;
    }

    const std::string_view key_;
    std::size_t depth_ = 0;
    std::string topType_;           // set when the body is neither an object nor null
    Candidate exact_;               // the last list under the exact key
    Candidate folded_;              // the last under a key that differs in letter case
    Candidate* pending_ = nullptr;  // the candidate the next top-level value fills
    Candidate* current_ = nullptr;  // the one it is filling
    bool inList_ = false;
};

// Reads the list under key from a body that holds one JSON object.
util::TextList DecodeList(std::string_view body, std::string_view key, std::string_view type) {
    ListReader reader(key);
    try {
        // Not strict: what follows the first value is not read.
        (void)Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, false);
    } catch (const Json::exception& error) {
        util::PanicIf(util::Error(fmt::format("decode {}: {}", type, error.what())));
    } catch (const TooDeep&) {
        util::PanicIf(util::Error(fmt::format("decode {}: nested deeper than {} levels", type, limits::kMaxJsonDepth)));
    }
    return reader.Take(type);
}

// Reads whether the top-level key holds true, matched as ListReader matches
// its key. Anything else (a missing key, null, another type) is false.
class FlagReader {
public:
    explicit FlagReader(std::string_view key) : key_(key) {}

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t) { return scalar(std::nullopt); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(std::nullopt); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(std::nullopt); }
    bool binary(Json::binary_t&) { return scalar(std::nullopt); }
    bool string(Json::string_t&) { return scalar(std::nullopt); }
    bool key(Json::string_t& name) {
        if (depth_ != 1) return true;
        pending_ = name == key_ ? &exact_ : util::EqualFoldAscii(name, key_) ? &folded_ : nullptr;
        return true;
    }
    bool start_object(std::size_t) { return enter(); }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() { return leave(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    bool Value() const { return exact_ ? *exact_ : folded_.value_or(false); }

private:
    bool scalar(std::optional<bool> value) {
        if (depth_ == 1 && pending_ != nullptr) *pending_ = value.value_or(false);
        pending_ = nullptr;
        return true;
    }
    bool enter() {
        if (depth_ == 1 && pending_ != nullptr) *pending_ = false;
        pending_ = nullptr;
        if (++depth_ > limits::kMaxJsonDepth) throw TooDeep{};
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    const std::string_view key_;
    std::size_t depth_ = 0;
    std::optional<bool> exact_;
    std::optional<bool> folded_;
    std::optional<bool>* pending_ = nullptr;
};

}  // namespace

bool DecodeFlag(std::string_view body, std::string_view key) {
    FlagReader reader(key);
    try {
        (void)Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, false);
    } catch (const Json::exception&) {
        // The list decoded from the same body has told of its failure already.
        return false;
    } catch (const TooDeep&) {
        return false;
    }
    return reader.Value();
}

PathList DecodePathList(std::string_view body) {
    PathList list{DecodeList(body, "paths", "PathList")};
    // Paths whose bytes are not UTF-8, as the folder browser hands them out:
    // the bytes themselves, percent-encoded.
    for (const std::string_view encoded : DecodeList(body, "encodedPaths", "PathList")) {
        const std::optional<std::string> path = DecodePath(encoded);
        util::PanicIf(!path.has_value(),
                      fmt::format("decode PathList: \"encodedPaths\" holds {}, not a percent-encoded path", encoded));
        list.Paths.Add(*path);
    }
    return list;
}

IDList DecodeIDList(std::string_view body) { return IDList{DecodeList(body, "ids", "IDList")}; }

bool IsJsonContentType(std::optional<std::string_view> contentType) {
    if (!contentType) return true;
    std::string_view media = contentType->substr(0, contentType->find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return util::EqualFoldAscii(media, "application/json");
}

}  // namespace web
