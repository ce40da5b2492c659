#include "tests/support/wait.hpp"

#include <algorithm>
#include <thread>

namespace testing_support {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Soon at first, for what is nearly there; then less often, for a
    // condition that reads a whole file or asks the kernel.
    std::chrono::microseconds pause(100);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(std::chrono::milliseconds(5)));
    }
    return true;
}

}  // namespace testing_support
