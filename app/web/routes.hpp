#pragma once
// The service's routes, in the order of registration.
#include "app/web/router.hpp"

namespace web {

Router MakeRouter();

}  // namespace web
