#include "app/web/routes.hpp"

#include "app/web/info.hpp"
#include "app/web/task.hpp"
#include "app/web/ws.hpp"

namespace web {

Router MakeRouter() {
    Router router;
    router.Handle("GET", "/ws", "web::WebSocketAPI", WebSocketAPI);
    router.Handle("GET", "/info", "web::Info", Info);
    router.Handle("POST", "/include", "web::Include", Include);
    router.Handle("POST", "/remove", "web::Remove", Remove);
    router.Handle("POST", "/restore", "web::Restore", Restore);
    router.Handle("POST", "/compress", "web::Compress", Compress);
    router.Handle("GET", "/images", "web::RegisterImages", RegisterImages);
    router.Handle("GET", "/image/:id/:type", "web::Image", Image);
    return router;
}

}  // namespace web
