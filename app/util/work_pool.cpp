#include "app/util/work_pool.hpp"

#include <system_error>

#include "app/util/failure.hpp"

namespace util {

WorkPool::WorkPool(std::size_t threads, std::string name, std::chrono::milliseconds idle, WorkThreads::Admission admit)
    : cap_(threads == 0 ? 1 : threads), name_(std::move(name)), idle_(idle), admit_(std::move(admit)) {
    const MutexLock lock(mutex_);
    if (!startThread()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

WorkPool::~WorkPool() {
    std::vector<std::jthread> threads;
    {
        const MutexLock lock(mutex_);
        ending_ = true;
        // No thread is made from now on: while work is queued, the thread
        // that will run it is alive, and it ends only once the queue is empty.
        threads = threads_.TakeAll();
    }
    posted_.notify_all();
    for (auto& thread : threads) thread.join();
}

bool WorkPool::startThread() {
    return threads_.Start(
        name_, [this] { run(); }, admit_);
}

void WorkPool::Post(std::function<void()> work) {
    {
        const MutexLock lock(mutex_);
        // Each waiting thread takes one piece: a piece more than they are
        // wants a thread of its own.
        if (!ending_ && queue_.size() >= waiting_ && threads_.Live() < cap_ && !startThread() && threads_.Live() == 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread could be made for " + name_);
        }
        queue_.push_back(std::move(work));
    }
    posted_.notify_one();
}

std::size_t WorkPool::Threads() const {
    const MutexLock lock(mutex_);
    return threads_.Live();
}

std::size_t WorkPool::Queued() const {
    const MutexLock lock(mutex_);
    return queue_.size();
}

std::size_t WorkPool::Idle() const {
    const MutexLock lock(mutex_);
    return waiting_;
}

void WorkPool::run() {
    for (;;) {
        std::function<void()> work;
        {
            UniqueLock lock(mutex_);
            ++waiting_;
            const bool posted = lock.WaitFor(
                posted_, idle_, [this]() VELK_NO_THREAD_SAFETY_ANALYSIS { return ending_ || !queue_.empty(); });
            --waiting_;
            // What was queued before the end still runs: it may be the rest
            // of a reply that a client is waiting for.
            if (!posted || queue_.empty()) {
                threads_.Ended(std::this_thread::get_id());
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        RunOrDie(work);
    }
}

}  // namespace util
