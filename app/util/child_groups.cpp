/*
 * Keeps the running process groups in a fixed table of atomics where 0 marks a free slot, so
 * threads can add and remove them without a lock while a signal handler reads.
 */
#include "app/util/child_groups.hpp"

#include <signal.h>

#include <array>
#include <atomic>

namespace util {
namespace {

// More than the compressions that can run at once on any machine.
constexpr std::size_t kSlots = 1024;

std::array<std::atomic<pid_t>, kSlots>& Slots() {
    static std::array<std::atomic<pid_t>, kSlots> slots{};
    return slots;
}

}  // namespace

bool ChildGroups::Add(pid_t group) {
    for (auto& slot : Slots()) {
        pid_t empty = 0;
        // A failed exchange overwrites empty with the slot's value, hence a fresh 0 each round.
        if (slot.compare_exchange_strong(empty, group)) return true;
    }
    return false;
}

void ChildGroups::Remove(pid_t group) {
    for (auto& slot : Slots()) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void ChildGroups::KillAll() noexcept {
    for (auto& slot : Slots()) {
        const pid_t group = slot.load();
        // A negative id signals the whole group; 0 would mean our own, so free slots are skipped.
        if (group > 0) ::kill(-group, SIGKILL);
    }
}

namespace {

void KillAllThenDie(int signal) {
    ChildGroups::KillAll();
    // With the default action back, the raised signal ends the process as that signal would.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
    ::raise(signal);
}

}  // namespace

void ChildGroups::KillAllOnTerminationSignals() {
    struct sigaction action {};
    action.sa_handler = KillAllThenDie;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace util
