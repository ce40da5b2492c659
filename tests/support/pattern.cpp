/*
 * Wraps std::regex for whole matches, partial matches and first groups, compiling the pattern anew
 * on each call.
 */
#include "tests/support/pattern.hpp"

#include <regex>

namespace testing_support {

bool FullMatch(std::string_view text, const std::string& pattern) {
    return std::regex_match(text.begin(), text.end(), std::regex(pattern));
}

bool PartialMatch(std::string_view text, const std::string& pattern) {
    return std::regex_search(text.begin(), text.end(), std::regex(pattern));
}

std::vector<std::string> FirstGroups(std::string_view text, const std::string& pattern) {
    std::vector<std::string> groups;
    // A named object because the iterator keeps a pointer to it throughout the loop.
    const std::regex expression(pattern);
    for (auto match = std::cregex_iterator(text.data(), text.data() + text.size(), expression);
         match != std::cregex_iterator(); ++match) {
        // A group that took no part in its match adds an empty string.
        groups.push_back((*match)[1].str());
    }
    return groups;
}

}  // namespace testing_support
