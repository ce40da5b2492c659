#pragma once
// Keeps the registry's images in step with what other velk processes (the
// command, on the same cache) do to their files: on each change of a result
// record, the images it may concern look at their files again, after any
// compression of them elsewhere has ended, and the manager's listener hears
// of those whose record changed (OnImagesChanged). Runs on the record
// watcher's thread; takes the manager's lock only to find the images, then
// each image's lock, and the manager's again to tell of them.
#include <memory>

#include "app/task/cache.hpp"
#include "app/task/record_watch.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/result.hpp"

namespace task {

class DiskFollower {
public:
    // The manager and the cache outlive the follower.
    static util::Result<std::unique_ptr<DiskFollower>> Start(TaskManager& manager, const Cache& cache);
    DiskFollower(TaskManager& manager, const Cache& cache) : manager_(manager), cache_(cache) {}
    // No call to the manager after it returns.
    void Stop();

private:
    void follow(const RecordChange& change);

    TaskManager& manager_;
    const Cache& cache_;
    std::unique_ptr<RecordWatcher> watcher_;
};

}  // namespace task
