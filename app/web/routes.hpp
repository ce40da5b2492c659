#pragma once
// MakeRouter: the service's routes, in the order of registration, over the handlers that
// start-up made. The handlers must outlive the router.
#include "app/web/router.hpp"

namespace web {

class TaskRoutes;
class EventHub;
class WebPage;
class FolderBrowser;
class SettingsRoutes;
class WatchRoutes;

// settings: none answers no /settings; watches: none answers no /watch,
// /unwatch or /watches.
Router MakeRouter(TaskRoutes& tasks, EventHub& events, const WebPage& page, const FolderBrowser& browser,
                  const SettingsRoutes* settings = nullptr, WatchRoutes* watches = nullptr);

}  // namespace web
