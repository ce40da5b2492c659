#pragma once
// Threads that each run one piece of work (a compression, a request) and
// belong to the object that started them: a finished thread is joined when
// the next one starts, the others when their owner waits for them or goes.
// A system with no thread to give fails that one piece of work, not the
// process. Start and WaitAll may be called from any thread, never from a
// thread of the same owner.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class WorkThreads {
public:
    // Asked before each start; false stands for a system that has no thread
    // to give (tests).
    using Admission = std::function<bool()>;

    explicit WorkThreads(Admission admit = {});
    // Waits for every thread.
    ~WorkThreads();
    WorkThreads(const WorkThreads&) = delete;
    WorkThreads& operator=(const WorkThreads&) = delete;

    // Runs work on a new thread; false when no thread could be made. A
    // failure that escapes work ends the process.
    [[nodiscard]] bool Start(std::function<void()> work);
    // Returns once every thread started so far has finished.
    void WaitAll();
    // From now on Start starts nothing and answers false.
    void Close();

private:
    using Threads = std::list<std::thread>;
    // Takes the finished threads out of the list, for joining without the lock.
    Threads takeFinished();

    const Admission admit_;
    std::mutex mutex_;  // guards threads_, finished_, closed_
    std::condition_variable threadEnded_;
    Threads threads_;
    std::vector<Threads::iterator> finished_;
    bool closed_ = false;
};

}  // namespace util
