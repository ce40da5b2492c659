/*
 * Holds the images waiting for compression in order of arrival and hands them to worker threads,
 * which sleep on arrived_ until there is work. A list keeps the order and a map from image to list
 * position finds duplicates and removals; both change together under the mutex. Each image taken
 * to be compressed needs one NoteCompressionEnded afterwards, which keeps the batch count right.
 * The unserved hook is called after the mutex is released, so it may call the queue again.
 */
#include "app/task/queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace task {

ImageQueue::ImageQueue(UnservedHook unserved) : unserved_(std::move(unserved)) {}

// The map tells at once whether the image is queued, but its index is found by walking the list
// from the front.
std::ptrdiff_t ImageQueue::indexOf(const TaskImage* image) const {
    const auto place = places_.find(image);
    if (place == places_.end()) return -1;
    return std::distance(list_.begin(), List::const_iterator(place->second));
}

// The list must not be empty. The moved pointer keeps the image alive while its address is used to
// erase the map entry.
std::shared_ptr<TaskImage> ImageQueue::popFront() {
    std::shared_ptr<TaskImage> front = std::move(list_.front());
    list_.pop_front();
    places_.erase(front.get());
    return front;
}

std::shared_ptr<TaskImage> ImageQueue::startFront() {
    std::shared_ptr<TaskImage> front = popFront();
    // Compressing before no longer waiting: State() reads in the other order,
    // so no reader ever catches the image between the two as idle.
    front->NoteCompressionStarts();
    front->NoteQueued(false);
    ++compressing_;
    return front;
}

// Only waiting images count as duplicates: one being compressed has left the map and can be queued
// again.
bool ImageQueue::append(const std::shared_ptr<TaskImage>& image) {
    if (places_.contains(image.get())) return false;
    // Nothing left of the last batch: this image begins the next.
    if (list_.empty() && compressing_ == 0) batch_ = {};
    ++batch_.total;
    list_.push_back(image);
    places_.emplace(image.get(), std::prev(list_.end()));
    image->NoteQueued(true);
    return true;
}

// With 5 images listed, 2 workers waiting and 4 just added, 3 are unserved. The size comparison
// also keeps the unsigned subtraction from wrapping when more workers wait than images are listed.
std::size_t ImageQueue::unservedOf(std::size_t added) const {
    return !paused_ && list_.size() > waiting_ ? std::min(added, list_.size() - waiting_) : 0;
}

void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
    std::size_t unserved = 0;
    {
        const util::MutexLock lock(mutex_);
        if (!append(image)) return;
        unserved = unservedOf(1);
    }
    arrived_.notify_one();
    if (unserved > 0 && unserved_) unserved_(unserved);
}

void ImageQueue::Append(const std::vector<std::shared_ptr<TaskImage>>& images) {
    std::size_t added = 0;
    std::size_t unserved = 0;
    {
        const util::MutexLock lock(mutex_);
        places_.reserve(places_.size() + images.size());
        for (const auto& image : images) added += append(image) ? 1 : 0;
        unserved = unservedOf(added);
    }
    if (added == 0) return;
    // Enough for every waiter.
    arrived_.notify_all();
    if (unserved > 0 && unserved_) unserved_(unserved);
}

// An image a worker has already taken is no longer in the map, so this leaves it alone. One
// removed while waiting also leaves the batch total, as it will never count as done.
void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
    const util::MutexLock lock(mutex_);
    const auto place = places_.find(image.get());
    if (place == places_.end()) return;
    list_.erase(place->second);
    places_.erase(place);
    image->NoteQueued(false);
    --batch_.total;
}

// Takes an image without starting a compression, even while paused, so the batch total shrinks.
std::shared_ptr<TaskImage> ImageQueue::Pop() {
    const util::MutexLock lock(mutex_);
    if (list_.empty()) return nullptr;
    std::shared_ptr<TaskImage> front = popFront();
    front->NoteQueued(false);
    --batch_.total;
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

bool ImageQueue::Unserved() {
    const util::MutexLock lock(mutex_);
    return !paused_ && list_.size() > waiting_;
}

bool ImageQueue::Pause() {
    const util::MutexLock lock(mutex_);
    return !std::exchange(paused_, true);
}

// Nothing was reported as unserved during the pause, so the whole list counts as added: 3 images
// and 1 waiting worker give 2.
bool ImageQueue::Resume() {
    std::size_t unserved = 0;
    {
        const util::MutexLock lock(mutex_);
        if (!std::exchange(paused_, false)) return false;
        unserved = unservedOf(list_.size());
    }
    arrived_.notify_all();
    if (unserved > 0 && unserved_) unserved_(unserved);
    return true;
}

bool ImageQueue::Paused() {
    const util::MutexLock lock(mutex_);
    return paused_;
}

std::vector<std::shared_ptr<TaskImage>> ImageQueue::TakeAll() {
    std::vector<std::shared_ptr<TaskImage>> taken;
    const util::MutexLock lock(mutex_);
    taken.reserve(list_.size());
    for (auto& image : list_) {
        image->NoteQueued(false);
        taken.push_back(std::move(image));
    }
    batch_.total -= list_.size();
    list_.clear();
    places_.clear();
    return taken;
}

// waiting_ counts this thread while it sleeps, which is what unservedOf compares with. startFront
// needs an image, so the wait may end only for one or for an interruption.
std::shared_ptr<TaskImage> ImageQueue::WaitPop() {
    util::UniqueLock lock(mutex_);
    ++waiting_;
    lock.Wait(arrived_, [this]() VELK_NO_THREAD_SAFETY_ANALYSIS { return servable(); });
    --waiting_;
    if (interrupted_) return nullptr;
    return startFront();
}

std::shared_ptr<TaskImage> ImageQueue::WaitPopFor(std::chrono::milliseconds idle) {
    util::UniqueLock lock(mutex_);
    ++waiting_;
    lock.WaitFor(arrived_, idle, [this]() VELK_NO_THREAD_SAFETY_ANALYSIS { return servable(); });
    --waiting_;
    // The wait can also end by timeout with nothing to serve, so the pause and the empty list are
    // checked again.
    if (interrupted_ || paused_ || list_.empty()) return nullptr;
    return startFront();
}

std::shared_ptr<TaskImage> ImageQueue::PopToCompress() {
    const util::MutexLock lock(mutex_);
    if (paused_ || list_.empty()) return nullptr;
    return startFront();
}

// Must follow each start exactly once: while compressing_ is above zero, append does not begin a
// new batch.
void ImageQueue::NoteCompressionEnded() {
    const util::MutexLock lock(mutex_);
    --compressing_;
    ++batch_.done;
}

BatchCount ImageQueue::Batch() {
    const util::MutexLock lock(mutex_);
    return batch_;
}

void ImageQueue::Interrupt() {
    {
        const util::MutexLock lock(mutex_);
        // Set under the mutex so that a worker between its check and its sleep cannot miss the
        // wake-up.
        interrupted_ = true;
    }
    arrived_.notify_all();
}

}  // namespace task
