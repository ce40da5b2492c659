#include "app/util/thread_roster.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace util {

bool ThreadRoster::Start(const std::string& name, std::function<void()> body, const WorkThreads::Admission& admit) {
    // An ended thread has nothing left to do under its owner's lock, which
    // the caller holds: it is gone or about to be, and the join is short.
    for (auto& thread : ended_) thread.join();
    ended_.clear();
    if (admit && !admit()) return false;
    try {
        // Named by itself before it does anything: whoever sees it at work
        // sees its name.
        live_.emplace_back([name = name.substr(0, 15), body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            body();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ThreadRoster::Ended(std::thread::id thread) {
    const auto self =
        std::find_if(live_.begin(), live_.end(), [&](const auto& live) { return live.get_id() == thread; });
    // Already handed over by TakeAll.
    if (self == live_.end()) return;
    ended_.push_back(std::move(*self));
    live_.erase(self);
}

std::vector<std::jthread> ThreadRoster::TakeAll() {
    std::vector<std::jthread> all = std::move(ended_);
    ended_.clear();
    all.insert(all.end(), std::make_move_iterator(live_.begin()), std::make_move_iterator(live_.end()));
    live_.clear();
    return all;
}

}  // namespace util
