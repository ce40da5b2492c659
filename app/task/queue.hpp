#pragma once
// The images waiting for compression, first come first served, each at most
// once (told apart by identity, not by ID or path). Its own lock guards it;
// no other lock is taken while it is held. Append, Remove and Pop cost the
// same however long the queue is. Workers block in WaitPop until an image
// arrives; the queue tells its owner when an image arrives that no waiting
// worker will take. It also counts the batch: the images queued since the
// queue last had none waiting or compressing, and how many of them ended.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {

// The images queued in the batch running or last run (none left or taken
// off the queue since), and how many of their compressions ended.
struct BatchCount {
    std::size_t done = 0;
    std::size_t total = 0;
    bool operator==(const BatchCount&) const = default;
};

class ImageQueue {
public:
    // unserved: called after an Append that left more images waiting than
    // workers waiting in WaitPop, with how many of the images it added are
    // more than those workers, on the appending thread, without the queue's
    // lock (it may call back into the queue).
    using UnservedHook = std::function<void(std::size_t)>;
    explicit ImageQueue(UnservedHook unserved = {});

    void Append(const std::shared_ptr<TaskImage>& image) VELK_EXCLUDES(mutex_);
    // All of them in order, under one taking of the lock.
    void Append(const std::vector<std::shared_ptr<TaskImage>>& images) VELK_EXCLUDES(mutex_);
    void Remove(const std::shared_ptr<TaskImage>& image) VELK_EXCLUDES(mutex_);
    // The front image, or nullptr when none waits.
    std::shared_ptr<TaskImage> Pop() VELK_EXCLUDES(mutex_);
    // Position from the front, or -1. Walks the queue: for tests and checks.
    std::ptrdiff_t IndexOf(const std::shared_ptr<TaskImage>& image) VELK_EXCLUDES(mutex_);
    std::size_t Length() VELK_EXCLUDES(mutex_);
    // Whether more images wait than workers wait in WaitPop to take them;
    // never while paused.
    bool Unserved() VELK_EXCLUDES(mutex_);

    // While paused, WaitPop and PopToCompress give no image and no image is
    // unserved; Pop still does. Each is false when the queue was so already.
    bool Pause() VELK_EXCLUDES(mutex_);
    // Wakes the workers waiting, and tells the owner of the images that none
    // of them will take, as an Append does.
    bool Resume() VELK_EXCLUDES(mutex_);
    bool Paused() VELK_EXCLUDES(mutex_);
    // Empties the queue, in order: the images are no longer waiting.
    std::vector<std::shared_ptr<TaskImage>> TakeAll() VELK_EXCLUDES(mutex_);

    // Waits until an image waits (or Interrupt is called) and pops it, counted
    // as compressing from then on (the taker ends it with
    // NoteCompressionEnds); nullptr only after Interrupt.
    std::shared_ptr<TaskImage> WaitPop() VELK_EXCLUDES(mutex_);
    // The same, waiting at most idle: nullptr too when none came meanwhile.
    std::shared_ptr<TaskImage> WaitPopFor(std::chrono::milliseconds idle) VELK_EXCLUDES(mutex_);
    // The front image counted as compressing, as WaitPop gives it, or
    // nullptr at once when none waits.
    std::shared_ptr<TaskImage> PopToCompress() VELK_EXCLUDES(mutex_);
    // Wakes WaitPop for good: used when the manager shuts down.
    void Interrupt() VELK_EXCLUDES(mutex_);
    // The compression of an image WaitPop, WaitPopFor or PopToCompress gave
    // ended: one more of the batch is done.
    void NoteCompressionEnded() VELK_EXCLUDES(mutex_);
    // Zeros until a first image is queued. A batch ends when none waits or
    // compresses any more, and its figures stay until the next one begins.
    BatchCount Batch() VELK_EXCLUDES(mutex_);

private:
    using List = std::list<std::shared_ptr<TaskImage>>;

    std::ptrdiff_t indexOf(const TaskImage* image) const VELK_REQUIRES(mutex_);
    std::shared_ptr<TaskImage> popFront() VELK_REQUIRES(mutex_);
    std::shared_ptr<TaskImage> startFront() VELK_REQUIRES(mutex_);
    // False when it waits already.
    bool append(const std::shared_ptr<TaskImage>& image) VELK_REQUIRES(mutex_);
    // Of added images just appended, how many no waiting worker will take.
    std::size_t unservedOf(std::size_t added) const VELK_REQUIRES(mutex_);
    // What a worker waits for.
    bool servable() const VELK_REQUIRES(mutex_) { return interrupted_ || (!paused_ && !list_.empty()); }

    const UnservedHook unserved_;
    util::Mutex mutex_;
    std::condition_variable arrived_;
    List list_ VELK_GUARDED_BY(mutex_);
    // Where each waiting record stands in list_, so that neither the "at most
    // once" test nor a removal walks a queue of two hundred thousand images.
    std::unordered_map<const TaskImage*, List::iterator> places_ VELK_GUARDED_BY(mutex_);
    // Workers in WaitPop, each of them owed one image of the list.
    std::size_t waiting_ VELK_GUARDED_BY(mutex_) = 0;
    bool interrupted_ VELK_GUARDED_BY(mutex_) = false;
    bool paused_ VELK_GUARDED_BY(mutex_) = false;
    // Given to compress and not ended yet.
    std::size_t compressing_ VELK_GUARDED_BY(mutex_) = 0;
    BatchCount batch_ VELK_GUARDED_BY(mutex_);
};

}  // namespace task
