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

void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
    {
        const std::scoped_lock lock(mutex_);
        if (places_.contains(image.get())) return;
        list_.push_back(image);
        places_.emplace(image.get(), std::prev(list_.end()));
        image->NoteQueued(true);
    }
    arrived_.notify_one();
}

void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
    const std::scoped_lock lock(mutex_);
    const auto place = places_.find(image.get());
    if (place == places_.end()) return;
    list_.erase(place->second);
    places_.erase(place);
    image->NoteQueued(false);
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
    const std::scoped_lock lock(mutex_);
    if (list_.empty()) return nullptr;
    std::shared_ptr<TaskImage> front = popFront();
    front->NoteQueued(false);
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
    std::shared_ptr<TaskImage> front = popFront();
    // Compressing before no longer waiting: State() reads in the other order,
    // so no reader ever catches the image between the two as idle.
    front->NoteCompressionStarts();
    front->NoteQueued(false);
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
