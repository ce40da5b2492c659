#pragma once
// Waiting, with a deadline, for what the code under test gives no signal of.
// Where it does give one (a log line, a hook, a reply), wait for that instead.
#include <chrono>
#include <functional>

namespace testing_support {

// Waits until condition holds, looking again within 5 ms (sooner at first);
// false when the timeout passes first. Every poll of a test goes through it.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until every other thread of this process sleeps and none has run
// between two looks at them: from then on nothing happens until something
// from outside (the test, a client, a child process, a clock) wakes one.
// This is how a test shows that something does NOT happen: once the process
// is idle and it has not happened, it will not, and no guessed delay is
// needed. False when the timeout passes first.
bool WaitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
