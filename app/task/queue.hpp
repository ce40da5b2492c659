#pragma once
// ImageQueue: the images waiting for compression, first come first served, each at most
// once (told apart by identity, not by ID or path). Its own lock guards it;
// no other lock is taken while it is held. Append, Remove and Pop cost the
// same however long the queue is. The worker blocks in WaitPop until an image
// arrives.
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/util/thread_annotations.hpp"

namespace task {

class ImageQueue {
public:
    void Append(const std::shared_ptr<TaskImage>& image);
    // All of them in order, under one taking of the lock.
    void Append(const std::vector<std::shared_ptr<TaskImage>>& images);
    void Remove(const std::shared_ptr<TaskImage>& image);
    // The front image, or nullptr when none waits.
    std::shared_ptr<TaskImage> Pop();
    // Position from the front, or -1. Walks the queue: for tests and checks.
    std::ptrdiff_t IndexOf(const std::shared_ptr<TaskImage>& image);
    std::size_t Length();

    // Waits until an image waits (or Interrupt is called) and pops it, counted
    // as compressing from then on (the taker ends it with
    // NoteCompressionEnds); nullptr only after Interrupt.
    std::shared_ptr<TaskImage> WaitPop();
    // Wakes WaitPop for good: used when the manager shuts down.
    void Interrupt();

private:
    using List = std::list<std::shared_ptr<TaskImage>>;

    std::ptrdiff_t indexOf(const TaskImage* image) const VELK_REQUIRES(mutex_);
    std::shared_ptr<TaskImage> popFront() VELK_REQUIRES(mutex_);
    // False when it waits already.
    bool append(const std::shared_ptr<TaskImage>& image) VELK_REQUIRES(mutex_);

    util::Mutex mutex_;
    std::condition_variable arrived_;
    List list_ VELK_GUARDED_BY(mutex_);
    // Where each waiting record stands in list_, so that neither the "at most
    // once" test nor a removal walks a queue of two hundred thousand images.
    std::unordered_map<const TaskImage*, List::iterator> places_ VELK_GUARDED_BY(mutex_);
    bool interrupted_ VELK_GUARDED_BY(mutex_) = false;
};

}  // namespace task
