#pragma once
// What a file carries after its image's end marker. A tool's output may keep
// after it what the original has after its own (a camera's trailer, say),
// all of it, the start of it or none, but nothing of its own making.
// Keeps no state; blocks on both files.
#include <cstdint>
#include <string_view>

#include "app/util/error.hpp"

namespace img {

// Passes when the bytes of result from resultEnd to its end are none, or
// the first of those of original from originalEnd on. marker names the end
// marker in the error ("12 bytes after IEND that the original does not have").
[[nodiscard]] util::Error CheckTrailingBytes(int originalFd, std::uint64_t originalEnd, int resultFd,
                                             std::uint64_t resultEnd, std::string_view marker);

}  // namespace img
