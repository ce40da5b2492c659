/*
 * Runs each piece of work on a joinable thread of its own. A thread whose work is over puts its
 * list place in finished_; the next Start, or WaitAll, moves those threads out under the lock and
 * joins them after releasing it.
 */
#include "app/util/work_threads.hpp"

#include <system_error>

#include "app/util/failure.hpp"

namespace util {

WorkThreads::WorkThreads(Admission admit) : admit_(std::move(admit)) {}

WorkThreads::~WorkThreads() { WaitAll(); }

WorkThreads::Threads WorkThreads::takeFinished() {
    Threads done;
    const std::scoped_lock lock(mutex_);
    for (const auto thread : finished_) done.splice(done.end(), threads_, thread);
    finished_.clear();
    return done;
}

bool WorkThreads::Start(std::function<void()> work) {
    for (auto& thread : takeFinished()) thread.join();
    if (admit_ && !admit_()) return false;
    const std::scoped_lock lock(mutex_);
    if (closed_) return false;
    // The thread finds its own place in the list once it is there: it cannot
    // run its ending before the lock is released.
    threads_.emplace_back();
    const auto place = std::prev(threads_.end());
    try {
        *place = std::thread([this, place, work = std::move(work)] {
            RunOrDie(work);
            const std::scoped_lock ended(mutex_);
            finished_.push_back(place);
            threadEnded_.notify_all();
        });
    } catch (const std::system_error&) {
        // The empty entry has to go, or WaitAll would wait for an ending that never comes.
        threads_.erase(place);
        return false;
    }
    return true;
}

void WorkThreads::WaitAll() {
    {
        std::unique_lock lock(mutex_);
        // Threads started during the wait are waited for too; an empty list ends it at once.
        threadEnded_.wait(lock, [this] { return finished_.size() == threads_.size(); });
    }
    for (auto& thread : takeFinished()) thread.join();
}

void WorkThreads::Close() {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
}

}  // namespace util
