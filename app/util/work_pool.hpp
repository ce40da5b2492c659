#pragma once
// A fixed number of owned threads that run pieces of work in the order they
// were posted; work posted while every thread is busy waits in the queue.
// The threads start with the pool and are joined when it goes, after the
// work still queued has run. A failure that escapes a piece of work ends the
// process. Post may be called from any thread, also from the pool's own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/util/thread_annotations.hpp"

namespace util {

class WorkPool {
public:
    // name: what the threads are called in the system's thread list (at
    // most 15 bytes).
    WorkPool(std::size_t threads, std::string name);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void Post(std::function<void()> work) VELK_EXCLUDES(mutex_);
    std::size_t Threads() const { return threads_.size(); }

private:
    void run() VELK_EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_ VELK_GUARDED_BY(mutex_);
    bool ending_ VELK_GUARDED_BY(mutex_) = false;
    // Last: the threads start once everything they use is made.
    std::vector<std::jthread> threads_;
};

}  // namespace util
