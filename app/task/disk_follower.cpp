#include "app/task/disk_follower.hpp"

#include <mutex>

#include "app/task/content_store.hpp"
#include "app/task/file_follow.hpp"

namespace task {

util::Result<std::unique_ptr<DiskFollower>> DiskFollower::Start(TaskManager& manager, const Cache& cache) {
    auto follower = std::make_unique<DiskFollower>(manager, cache);
    DiskFollower* self = follower.get();
    util::Result<std::unique_ptr<RecordWatcher>> watcher =
        RecordWatcher::Start(cache, [self](const RecordChange& change) { self->follow(change); });
    if (!watcher) return watcher.Error();
    follower->watcher_ = std::move(watcher).Value();
    return follower;
}

void DiskFollower::Stop() {
    if (watcher_) watcher_->Stop();
}

void DiskFollower::follow(const RecordChange& change) {
    ImageList images;
    if (change.kind == RecordChange::Kind::Lost) {
        // Rare (the kernel's queue overflowed): every image looks once.
        images = manager_.Images();
    } else {
        const FileSum result{change.size, change.hash};
        std::vector<std::string> paths;
        if (change.kind == RecordChange::Kind::Written) paths = ContentStore(cache_).ResultPaths(result);
        images = manager_.ImagesConcerned(change.hash, paths);
    }
    ImageList changed;
    for (const auto& image : images) {
        const util::MutexLock lock(image->Lock());
        // The record is written before the file is replaced: wait for
        // the other velk to be done with the file.
        if (LookAgain(*image, cache_, true)) changed.push_back(image);
    }
    manager_.ChangedElsewhere(changed);
}

}  // namespace task
