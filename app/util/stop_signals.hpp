#pragma once
// The signals that ask the service to stop: SIGTERM, SIGINT, SIGHUP and
// SIGQUIT. Made first thing in main, before any thread exists, it blocks
// them in every thread to come, so that only Wait receives them and the
// service can stop in order. Once stopping, the next one ends the process at
// once (its tools first), as the signal alone would.
#include <chrono>
#include <optional>

namespace util {

class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks until one of them arrives; its number.
    int Wait();
    // The same, for at most timeout: nullopt when none came, so that a
    // caller can do its own work between looks.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);
    // From now on the next one kills the tools and ends the process.
    void DieOnTheNext();
    // Asks the process to stop, as a signal from outside would.
    static void Request();
};

}  // namespace util
