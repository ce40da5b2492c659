#pragma once
// Keeps the registry's images in step with what other velk processes (the
// command, on the same cache) do to their files: on each change of a result
// record, the images it may concern look at their files again, after any
// compression of them elsewhere has ended, and the listener hears of each
// whose record changed. Runs on the record watcher's thread; takes the
// manager's lock only to find the images, then each image's lock.
#include <memory>

#include "app/task/cache_layout.hpp"
#include "app/task/record_watch.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/result.hpp"

namespace task {

class ImageChangeListener {
public:
    // On the follower's thread, without any lock held.
    virtual void OnImageChanged(const std::shared_ptr<TaskImage>& image) = 0;

protected:
    ~ImageChangeListener() = default;
};

class DiskFollower {
public:
    // The manager, the cache and the listener outlive the follower.
    static util::Result<std::unique_ptr<DiskFollower>> Start(TaskManager& manager, const CacheLayout& cache,
                                                           ImageChangeListener& listener);
    DiskFollower(TaskManager& manager, const CacheLayout& cache, ImageChangeListener& listener)
        : manager_(manager), cache_(cache), listener_(listener) {}
    // No call to the listener after it returns.
    void Stop();

private:
    void follow(const RecordChange& change);

    TaskManager& manager_;
    const CacheLayout& cache_;
    ImageChangeListener& listener_;
    std::unique_ptr<RecordWatcher> watcher_;
};

}  // namespace task
