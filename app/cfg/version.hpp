#pragma once
// The program's version, as the build declares it ("0.1.0").
#include <string_view>

namespace conf {

std::string_view Version();

}  // namespace conf
