#pragma once
// The threads a pool has made and not joined yet. It has no lock: the owner's
// lock guards it. A thread leaves the live count when it says it has ended
// (its last act under that lock); the next Start joins it, or TakeAll hands
// it over to be joined without the lock.
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/util/work_threads.hpp"

namespace util {

class ThreadRoster {
public:
    // Makes a thread that runs body, named name (at most 15 bytes) in the
    // system's thread list; false when admit says no or the system has no
    // thread to give.
    bool Start(const std::string& name, std::function<void()> body, const WorkThreads::Admission& admit);
    // Called by a thread of the roster for itself: it no longer counts as live.
    void Ended(std::thread::id thread);
    std::size_t Live() const { return live_.size(); }
    // Every thread, live or ended, for the caller to join; the roster is empty after.
    std::vector<std::jthread> TakeAll();

private:
    std::vector<std::jthread> live_;
    std::vector<std::jthread> ended_;
};

}  // namespace util
