#pragma once
// base64 as RFC 4648 defines it, with "=" padding, in either of its two
// alphabets: how the cache writes bytes (paths) where only text may stand.
#include <optional>
#include <string>
#include <string_view>

namespace util {

enum class Base64Alphabet {
    Standard,  // "+" and "/"
    UrlSafe,   // "-" and "_": fit for file names
};

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet);
// nullopt for text that is not padded base64 of that alphabet.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace util
