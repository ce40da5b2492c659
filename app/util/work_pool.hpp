#pragma once
// Owned threads, at most a cap of them, that run pieces of work in the order
// they were posted. A thread is made when work is posted and no thread is
// idle; one idle for the idle time ends. Work posted with every thread busy
// at the cap waits in the queue. The pool is joined when it goes, after the
// work still queued has run. A failure that escapes a piece of work ends the
// process. Post may be called from any thread, also from the pool's own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "app/util/thread_annotations.hpp"
#include "app/util/thread_roster.hpp"
#include "app/util/work_threads.hpp"

namespace util {

class WorkPool {
public:
    // threads: the most that run at once. name: what they are called in the
    // system's thread list (at most 15 bytes). admit: asked before each
    // thread is made (tests say no). One thread is made at once, so that a
    // system that has none to give fails here (std::system_error), not with
    // the first piece of work.
    WorkPool(std::size_t threads, std::string name, std::chrono::milliseconds idle = kIdleThreadLife,
             WorkThreads::Admission admit = {});
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Never waits for the work to run. Throws std::system_error, the work
    // not taken, only when the pool has no thread left and cannot make one:
    // nothing would ever run it.
    void Post(std::function<void()> work) VELK_EXCLUDES(mutex_);
    // The threads alive now.
    std::size_t Threads() const VELK_EXCLUDES(mutex_);
    // The work posted that no thread has taken yet: beyond the threads that
    // wait for work (Idle), it waits for a thread to be done with its piece.
    std::size_t Queued() const VELK_EXCLUDES(mutex_);
    // The threads waiting for work, each about to take the next piece.
    std::size_t Idle() const VELK_EXCLUDES(mutex_);

private:
    void run() VELK_EXCLUDES(mutex_);
    bool startThread() VELK_REQUIRES(mutex_);

    const std::size_t cap_;
    const std::string name_;
    const std::chrono::milliseconds idle_;
    const WorkThreads::Admission admit_;
    mutable Mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_ VELK_GUARDED_BY(mutex_);
    // Threads waiting for work, each of them owed one piece of the queue.
    std::size_t waiting_ VELK_GUARDED_BY(mutex_) = 0;
    bool ending_ VELK_GUARDED_BY(mutex_) = false;
    ThreadRoster threads_ VELK_GUARDED_BY(mutex_);
};

}  // namespace util
