#pragma once
// Whether a thread of work may be made: asked before each is started, false
// standing for a system that has no thread to give (tests).
#include <functional>

namespace util {

struct WorkThreads {
    using Admission = std::function<bool()>;
};

}  // namespace util
