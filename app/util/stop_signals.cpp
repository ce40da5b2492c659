/*
 * Takes the stop signals synchronously: the constructor blocks them in the calling thread, threads
 * started later inherit that mask, and the waits collect pending ones without a handler.
 * DieOnTheNext turns this round for the thread that calls it.
 */
#include "app/util/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "app/util/child_groups.hpp"

namespace util {
namespace {

sigset_t StopSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&set, signal);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::Wait() {
    const sigset_t set = StopSet();
    for (;;) {
        const int signal = ::sigwaitinfo(&set, nullptr);
        if (signal > 0) return signal;
        // Any other error would come back at once on each try, so it counts as a request to stop
        // instead of looping.
        if (errno != EINTR) return SIGTERM;
    }
}

std::optional<int> StopSignals::WaitFor(std::chrono::milliseconds timeout) {
    const sigset_t set = StopSet();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out again each round, so interruptions do not lengthen the wait. A negative time
        // would be refused as invalid, hence the floor of zero; 1500 ms becomes 1 s and 500000000
        // ns.
        const auto left = std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
        const int signal = ::sigtimedwait(&set, nullptr, &wait);
        if (signal > 0) return signal;
        if (errno == EAGAIN) return std::nullopt;
        if (errno != EINTR) return SIGTERM;
    }
}

void StopSignals::DieOnTheNext() {
    // Must precede the unblocking: a signal already pending is delivered as soon as the mask
    // opens.
    ChildGroups::KillAllOnTerminationSignals();
    // Only this thread takes them now; the handler runs here.
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::Request() { ::kill(::getpid(), SIGTERM); }

}  // namespace util
