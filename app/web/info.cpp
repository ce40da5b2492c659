/*
 * Answers 200 with a fixed JSON object and reads nothing from the request.
 */
#include "app/web/info.hpp"

#include <nlohmann/json.hpp>

namespace web {

void Info(Context& context) { context.JSON(200, nlohmann::json{{"ack", true}}); }

}  // namespace web
