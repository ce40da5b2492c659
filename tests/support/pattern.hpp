#pragma once
// Regular expressions (ECMAScript, as std::regex takes them) for tests that
// check a line's layout. Compiled here once: <regex> costs every test file
// that includes it seconds to build.
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Whether pattern matches the whole of text.
bool FullMatch(std::string_view text, const std::string& pattern);
// Whether pattern matches somewhere in text.
bool PartialMatch(std::string_view text, const std::string& pattern);
// Each match of pattern's first group in text, in order.
std::vector<std::string> FirstGroups(std::string_view text, const std::string& pattern);

}  // namespace testing_support
