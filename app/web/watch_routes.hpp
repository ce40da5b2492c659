#pragma once
// The routes of the watched folders, thin handlers over the folder watcher:
// POST /watch, POST /unwatch and GET /watches, and the relay that tells
// the page of the list's changes (WATCHES). No state of their own; Watch
// blocks on the walk of the folders it watches, as an include does.
#include <string>
#include <vector>

#include "app/task/task_manager.hpp"
#include "app/watch/folder_watcher.hpp"
#include "app/web/context.hpp"
#include "app/web/ws.hpp"

namespace web {

// The entries as a JSON array: path (and encodedPath when it is not UTF-8),
// state, images, since (RFC 3339, UTC) and reason when there is one.
std::string WatchEntriesJSON(const std::vector<watch::WatchEntry>& entries);

class WatchRoutes {
public:
    WatchRoutes(watch::FolderWatcher& watcher, task::TaskManager& manager) : watcher_(watcher), manager_(manager) {}

    // POST /watch: {"files":[…],"include":"N","watches":[…]}; 400 with the
    // refusals when a path is not a folder or is the cache's, nothing watched.
    void Watch(Context& context);
    // POST /unwatch: {"ack":true,"watches":[…]}.
    void Unwatch(Context& context);
    // GET /watches: the entries.
    void Watches(Context& context);

private:
    watch::FolderWatcher& watcher_;
    task::TaskManager& manager_;
};

// Tells the clients that asked for every event of each change of the list.
class WatchRelay final : public watch::WatchListener {
public:
    explicit WatchRelay(EventHub& events) : events_(events) {}
    void OnWatchesChanged(const std::vector<watch::WatchEntry>& watches) override;

private:
    EventHub& events_;
};

}  // namespace web
