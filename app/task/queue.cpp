#include "app/task/queue.hpp"

#include <iterator>

namespace task {

std::ptrdiff_t ImageQueue::indexOf(const TaskImage* image) const {
    const auto place = places_.find(image);
    if (place == places_.end()) return -1;
    return std::distance(list_.begin(), List::const_iterator(place->second));
}

std::shared_ptr<TaskImage> ImageQueue::popFront() {
    std::shared_ptr<TaskImage> front = std::move(list_.front());
    list_.pop_front();
    places_.erase(front.get());
    return front;
}

bool ImageQueue::append(const std::shared_ptr<TaskImage>& image) {
    if (places_.contains(image.get())) return false;
    list_.push_back(image);
    places_.emplace(image.get(), std::prev(list_.end()));
    image->NoteQueued(true);
    return true;
}

void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
    {
        const util::MutexLock lock(mutex_);
        if (!append(image)) return;
    }
    arrived_.notify_one();
}

void ImageQueue::Append(const std::vector<std::shared_ptr<TaskImage>>& images) {
    bool any = false;
    {
        const util::MutexLock lock(mutex_);
        places_.reserve(places_.size() + images.size());
        for (const auto& image : images) any = append(image) || any;
    }
    // Enough for every waiter.
    if (any) arrived_.notify_all();
}

void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
    const util::MutexLock lock(mutex_);
    const auto place = places_.find(image.get());
    if (place == places_.end()) return;
    list_.erase(place->second);
    places_.erase(place);
    image->NoteQueued(false);
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
    const util::MutexLock lock(mutex_);
    if (list_.empty()) return nullptr;
    std::shared_ptr<TaskImage> front = popFront();
    front->NoteQueued(false);
    return front;
}

std::ptrdiff_t ImageQueue::IndexOf(const std::shared_ptr<TaskImage>& image) {
    const util::MutexLock lock(mutex_);
    return indexOf(image.get());
}

std::size_t ImageQueue::Length() {
    const util::MutexLock lock(mutex_);
    return list_.size();
}

std::shared_ptr<TaskImage> ImageQueue::WaitPop() {
    util::UniqueLock lock(mutex_);
    lock.Wait(arrived_, [this]() VELK_REQUIRES(mutex_) { return interrupted_ || !list_.empty(); });
    if (interrupted_) return nullptr;
    std::shared_ptr<TaskImage> front = popFront();
    // Compressing before no longer waiting: State() reads in the other order,
    // so no reader ever catches the image between the two as idle.
    front->NoteCompressionStarts();
    front->NoteQueued(false);
    return front;
}

void ImageQueue::Interrupt() {
    {
        const util::MutexLock lock(mutex_);
        interrupted_ = true;
    }
    arrived_.notify_all();
}

}  // namespace task
