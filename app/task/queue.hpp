#pragma once
// The images waiting for compression, first come first served, each at most
// once (told apart by identity, not by ID or path). Its own lock guards it;
// no other lock is taken while it is held. The worker blocks in WaitPop until
// an image arrives.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "app/task/image_model.hpp"

namespace task {

class ImageQueue {
public:
    void Append(const std::shared_ptr<TaskImage>& image);
    void Remove(const std::shared_ptr<TaskImage>& image);
    // The front image, or nullptr when none waits.
    std::shared_ptr<TaskImage> Pop();
    // Position from the front, or -1.
    std::ptrdiff_t IndexOf(const std::shared_ptr<TaskImage>& image);
    std::size_t Length();

    // Waits until an image waits (or Interrupt is called) and pops it; nullptr
    // only after Interrupt.
    std::shared_ptr<TaskImage> WaitPop();
    // Wakes WaitPop for good: used when the manager shuts down.
    void Interrupt();

private:
    // The caller holds mutex_.
    std::ptrdiff_t indexOf(const TaskImage* image) const;

    std::mutex mutex_;  // guards list_, members_ and interrupted_
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<TaskImage>> list_;
    // The same records as list_, so that the "at most once" test does not
    // walk a queue of fifty thousand images for every append.
    std::unordered_set<const TaskImage*> members_;
    bool interrupted_ = false;
};

}  // namespace task
