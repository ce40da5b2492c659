/*
 * Cuts the text between "?" and "#" out of the target, then tests one pair at a time and returns
 * at the first match. Names are decoded before they are compared.
 */
#include "app/web/query.hpp"

#include <algorithm>

#include "app/web/router.hpp"

namespace web {
namespace {

// A malformed escape stays as written, as URLSearchParams leaves it.
std::string DecodeComponent(std::string_view raw) {
    // Plus signs are replaced before decoding; afterwards, a real plus sent as %2B would become a
    // space too.
    std::string plus(raw);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return DecodePath(plus).value_or(plus);
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    query = query.substr(0, query.find('#'));
    while (true) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const auto equals = pair.find('=');
        if (DecodeComponent(pair.substr(0, equals)) == name) {
            // Only the first "=" splits the pair: a=b=c gives b=c.
            return equals == std::string_view::npos ? std::string() : DecodeComponent(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

}  // namespace web
