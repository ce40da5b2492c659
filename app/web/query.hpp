#pragma once
// Reads the query part of a request target (after "?"), as browsers encode
// forms and URLSearchParams: pairs split by "&", "+" for a space, %XX escapes.
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The decoded value of the first parameter called name; a name without "="
// has the empty value, and a malformed escape stays as written. nullopt when
// there is no such parameter.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name);

}  // namespace web
