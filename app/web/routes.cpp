#include "app/web/routes.hpp"

#include "app/web/info.hpp"

namespace web {

Router MakeRouter() {
    Router router;
    router.Handle("GET", "/info", "web::Info", Info);
    return router;
}

}  // namespace web
