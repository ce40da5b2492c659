#pragma once
// Whether the cache folder can hold what velk keeps, checked once at start:
// a folder of ours that we can write in, made 0700 when missing. The text of
// a problem names the folder, what is wrong and what to do, for one line.
#include <string>

#include "app/util/error.hpp"

namespace util {

// None when the folder at path is usable (made when missing); otherwise the
// reason: it cannot be made or opened, it is not a folder, it belongs to
// another account (a shared sticky folder such as /tmp included), or we
// cannot write in it.
[[nodiscard]] Error CacheFolderProblem(const std::string& path);

}  // namespace util
