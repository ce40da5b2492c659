#pragma once
// Membership of a byte string in a list of them. Pure: no lock, no state, no
// blocking.
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when some element equals text byte for byte.
bool StringInSlice(std::string_view text, const std::vector<std::string>& list);

}  // namespace util
