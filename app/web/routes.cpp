/*
 * Builds the table that ties each method and path to its handler and to the thread it runs on. The
 * handlers only forward to objects the caller owns, held by reference or pointer, so those must
 * outlive the router and its copies. No path here fits two patterns of one method, so the order of
 * the calls doesn't decide a match.
 */
#include "app/web/routes.hpp"

#include "app/web/browse.hpp"
#include "app/web/info.hpp"
#include "app/web/page.hpp"
#include "app/web/settings_routes.hpp"
#include "app/web/task.hpp"
#include "app/web/watch_routes.hpp"
#include "app/web/ws.hpp"

namespace web {

Router MakeRouter(TaskRoutes& tasks, EventHub& events, const WebPage& page, const FolderBrowser& browser,
                  const SettingsRoutes* settings, WatchRoutes* watches) {
    Router router;
    // The upgrade is done on the connection's own strand, and the WebSocket
    // goes on there: no thread waits for it.
    router.Handle(
        "GET", "/ws", "web::WebSocketAPI", [&events](Context& context) { events.WebSocketAPI(context); },
        Runs::OnIoThread);
    // Info is passed as it is, with no object to capture. On the I/O thread it must never block,
    // or the other work of that thread waits with it.
    router.Handle("GET", "/info", "web::Info", Info, Runs::OnIoThread);
    // With no Runs argument a route gets OnPool, so the handlers from here to "/browse" may wait
    // for locks or files.
    router.Handle("POST", "/include", "web::Include", [&tasks](Context& context) { tasks.Include(context); });
    router.Handle("POST", "/remove", "web::Remove", [&tasks](Context& context) { tasks.Remove(context); });
    router.Handle("POST", "/restore", "web::Restore", [&tasks](Context& context) { tasks.Restore(context); });
    router.Handle("POST", "/compress", "web::Compress", [&tasks](Context& context) { tasks.Compress(context); });
    router.Handle("POST", "/pause", "web::Pause", [&tasks](Context& context) { tasks.Pause(context); });
    router.Handle("POST", "/resume", "web::Resume", [&tasks](Context& context) { tasks.Resume(context); });
    router.Handle("POST", "/stop", "web::Stop", [&tasks](Context& context) { tasks.Stop(context); });
    router.Handle("POST", "/forget", "web::Forget", [&tasks](Context& context) { tasks.Forget(context); });
    router.Handle("GET", "/cache", "web::Cache", [&tasks](Context& context) { tasks.Cache(context); });
    router.Handle("GET", "/images", "web::RegisterImages",
                  [&tasks](Context& context) { tasks.RegisterImages(context); });
    router.Handle("GET", "/added", "web::Added", [&tasks](Context& context) { tasks.Added(context); });
    // "/image/7/full" reaches the handler with id "7" and type "full"; "/image/7" has a segment
    // too few and ends as a 404.
    router.Handle("GET", "/image/:id/:type", "web::Image", [&tasks](Context& context) { tasks.Image(context); });
    // Without settings the routes are left out and their paths answer 404. The pointer is tested
    // once here, so the handlers use it without a check.
    if (settings != nullptr) {
        router.Handle("GET", "/settings", "web::GetSettings", [settings](Context& context) { settings->Get(context); });
        router.Handle("PUT", "/settings", "web::PutSettings", [settings](Context& context) { settings->Put(context); });
    }
    // Same rule as for settings: a null watches leaves out all three routes.
    if (watches != nullptr) {
        router.Handle("POST", "/watch", "web::Watch", [watches](Context& context) { watches->Watch(context); });
        router.Handle("POST", "/unwatch", "web::Unwatch", [watches](Context& context) { watches->Unwatch(context); });
        router.Handle("GET", "/watches", "web::Watches", [watches](Context& context) { watches->Watches(context); });
    }
    router.Handle("GET", "/browse", "web::Browse", [&browser](Context& context) { browser.Browse(context); });
    // The page's files are in memory: they load while every handler of the pool is busy.
    router.Handle(
        "GET", "/", "web::Page", [&page](Context& context) { page.Index(context); }, Runs::OnIoThread);
    // ":name" stands for a single segment, so "/assets/a/b" finds no route, and neither does
    // "/assets/a%2Fb", which is decoded before the lookup.
    router.Handle(
        "GET", "/assets/:name", "web::Asset", [&page](Context& context) { page.Asset(context); }, Runs::OnIoThread);
    return router;
}

}  // namespace web
