#pragma once
// The files seen to change in watched folders, each waiting until its stamp
// has stood still for the settle time: a file written in pieces, or copied
// slowly, is taken once, whole. Seen, Forget and Settled cost the same
// however many files wait (they wait in the order they were last seen, and
// the settle time is the same for all). No lock: its owner's thread only.
#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/watch/arrival.hpp"

namespace watch {

class Settling {
public:
    using Clock = std::chrono::steady_clock;
    // How a waiting file is looked at again: its stamp now, none when gone.
    using Look = std::function<std::optional<FileStamp>(const std::string&)>;

    explicit Settling(std::chrono::milliseconds settle) : settle_(settle) {}

    // The file at path changed, and stands as stamp now: it waits a settle
    // time from now, again if it waited already.
    void Seen(const std::string& path, const FileStamp& stamp, Clock::time_point now);
    // It went (moved away, removed): it waits no more.
    void Forget(const std::string& path);
    // The files whose settle time is over by now and whose stamp, looked at
    // again, is the one they were last seen with, in the order they were
    // seen: they wait no more. One whose stamp changed waits again from now;
    // one that is gone waits no more.
    std::vector<std::string> Settled(Clock::time_point now, const Look& look);
    // When the next settle time ends; none while nothing waits.
    std::optional<Clock::time_point> NextDue() const;
    std::size_t Waiting() const { return byPath_.size(); }

private:
    struct Waiter {
        std::string path;
        FileStamp stamp;
        Clock::time_point due;
    };
    std::chrono::milliseconds settle_;
    std::list<Waiter> order_;  // by due time: each is seen at now + the same settle
    std::unordered_map<std::string, std::list<Waiter>::iterator> byPath_;
};

}  // namespace watch
