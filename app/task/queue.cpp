#include "app/task/queue.hpp"

#include <algorithm>

namespace task {

std::ptrdiff_t ImageQueue::indexOf(const TaskImage* image) const {
    if (!members_.contains(image)) return -1;
    const auto found = std::find_if(list_.begin(), list_.end(),
                                    [image](const std::shared_ptr<TaskImage>& entry) { return entry.get() == image; });
    return found == list_.end() ? -1 : found - list_.begin();
}

void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
    {
        const std::scoped_lock lock(mutex_);
        if (!members_.insert(image.get()).second) return;
        list_.push_back(image);
    }
    arrived_.notify_one();
}

void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
    const std::scoped_lock lock(mutex_);
    const std::ptrdiff_t index = indexOf(image.get());
    if (index < 0) return;
    list_.erase(list_.begin() + index);
    members_.erase(image.get());
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
    const std::scoped_lock lock(mutex_);
    if (list_.empty()) return nullptr;
    std::shared_ptr<TaskImage> front = std::move(list_.front());
    list_.pop_front();
    members_.erase(front.get());
    return front;
}

std::ptrdiff_t ImageQueue::IndexOf(const std::shared_ptr<TaskImage>& image) {
    const std::scoped_lock lock(mutex_);
    return indexOf(image.get());
}

std::size_t ImageQueue::Length() {
    const std::scoped_lock lock(mutex_);
    return list_.size();
}

std::shared_ptr<TaskImage> ImageQueue::WaitPop() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return interrupted_ || !list_.empty(); });
    if (interrupted_) return nullptr;
    std::shared_ptr<TaskImage> front = std::move(list_.front());
    list_.pop_front();
    members_.erase(front.get());
    return front;
}

void ImageQueue::Interrupt() {
    {
        const std::scoped_lock lock(mutex_);
        interrupted_ = true;
    }
    arrived_.notify_all();
}

}  // namespace task
