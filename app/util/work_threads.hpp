#pragma once
// What the owners of threads of work share: whether a thread may be made
// (asked before each is started, false standing for a system that has no
// thread to give: tests), and how long an idle one waits before it ends.
#include <chrono>
#include <functional>

namespace util {

struct WorkThreads {
    using Admission = std::function<bool()>;
};

// How long a thread of work waits for something to do before it ends.
inline constexpr std::chrono::milliseconds kIdleThreadLife = std::chrono::seconds(5);

}  // namespace util
