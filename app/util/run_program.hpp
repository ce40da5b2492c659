#pragma once
// Runs an external program directly (no shell) and waits for it: argv as
// given, a working directory, the inherited environment (with the changes
// given), standard input from
// /dev/null, standard output and error each captured whole. The program gets
// no other descriptor of ours, runs in a process group of its own that is
// killed when the service ends, when its time limit passes, and if we die.
// Blocks the calling thread for the whole run; safe to call from many threads.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/util/result.hpp"

namespace util {

// How a program that was started ended, and what it printed.
struct ProgramExit {
    int exitStatus = 0;  // 128 + signal number when a signal ended it
    std::optional<int> signal;
    std::string standardOutput;
    std::string standardError;
    // Its time limit passed: it was killed, with everything in its group.
    bool overTimeLimit = false;
};

// What may end a run before the program ends by itself.
struct RunLimits {
    // When given and set, the program is killed as soon as it is started; the
    // caller sets it and then kills the noted groups, so a program is killed
    // whichever of the two comes first.
    const std::atomic<bool>* cancelled = nullptr;
    // From the start until the program has exited and nothing of its group
    // holds its output open; none: as long as it takes.
    std::optional<std::chrono::milliseconds> timeLimit;
};

// The error: the program could not be started ("fork/exec <executable>: ...").
// Each of environment's "NAME=value" takes the place of NAME in ours, or is added.
Result<ProgramExit> RunProgram(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& workingDirectory, const RunLimits& limits = {},
                               const std::vector<std::string>& environment = {});

}  // namespace util
