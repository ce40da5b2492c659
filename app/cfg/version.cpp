/*
 * Hands out the version text that the build supplies as VELK_VERSION.
 */
#include "app/cfg/version.hpp"

namespace conf {

std::string_view Version() { return VELK_VERSION; }

}  // namespace conf
