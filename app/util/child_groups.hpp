#pragma once
// The process groups of the programs we run right now, so that they can be
// ended with the service: a tool must not outlive the process that started
// it, nor keep working on files nobody will collect. The table is fixed and
// lock-free, so that a signal handler may walk it.
#include <sys/types.h>

namespace util {

class ChildGroups {
public:
    // Notes a running group; false when the table is full (the group then
    // still dies with us through its parent-death signal, only not its own children).
    static bool Add(pid_t group);
    static void Remove(pid_t group);
    // Sends SIGKILL to every group noted. Async-signal-safe.
    static void KillAll() noexcept;
    // From now on SIGTERM, SIGINT, SIGHUP and SIGQUIT first end the groups,
    // then end the process as they would have.
    static void KillAllOnTerminationSignals();
};

}  // namespace util
