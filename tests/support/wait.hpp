#pragma once
// Waiting, with a deadline, for what the code under test gives no signal of.
// Where it does give one (a log line, a hook, a reply), wait for that instead.
#include <chrono>
#include <functional>

namespace testing_support {

// Waits until condition holds, looking again within 5 ms (sooner at first);
// false when the timeout passes first. Every poll of a test goes through it.
// A test that shows that something does NOT happen waits this way for the
// count or the state in which the code under test has decided that it will
// not (work left in a queue, a worker count at its cap), not for a guessed delay.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
