#include "app/util/work_pool.hpp"

#include <pthread.h>

#include "app/util/failure.hpp"

namespace util {

WorkPool::WorkPool(std::size_t threads, std::string name) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
        ::pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
}

WorkPool::~WorkPool() {
    {
        const MutexLock lock(mutex_);
        ending_ = true;
    }
    posted_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkPool::Post(std::function<void()> work) {
    {
        const MutexLock lock(mutex_);
        queue_.push_back(std::move(work));
    }
    posted_.notify_one();
}

void WorkPool::run() {
    for (;;) {
        std::function<void()> work;
        {
            UniqueLock lock(mutex_);
            lock.Wait(posted_, [this]() VELK_NO_THREAD_SAFETY_ANALYSIS { return ending_ || !queue_.empty(); });
            // What was queued before the end still runs: it may be the rest
            // of a reply that a client is waiting for.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        RunOrDie(work);
    }
}

}  // namespace util
