#pragma once
// Info, GET /info: tells the front end that the service is there.
#include "app/web/context.hpp"

namespace web {

void Info(Context& context);

}  // namespace web
