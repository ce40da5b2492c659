/*
 * Searches from the front, stopping at the first equal element; an empty list gives false.
 */
#include "app/util/string_in_slice.hpp"

#include <algorithm>

namespace util {

bool StringInSlice(std::string_view text, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [text](const std::string& element) { return element == text; });
}

}  // namespace util
