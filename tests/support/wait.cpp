#include "tests/support/wait.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {
namespace {

std::string Contents(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the kernel says of one thread: its state letter (S asleep in a wait,
// R running, D in uninterruptible I/O, ...) and how often it has been
// switched out, which changes whenever it has run.
struct ThreadLook {
    char state = '\0';
    long long switches = -1;
    bool operator==(const ThreadLook&) const = default;
};

long long Field(const std::string& status, const std::string& name) {
    const auto at = status.find(name + ":");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + name.size() + 1));
}

ThreadLook LookAt(const std::filesystem::path& task) {
    ThreadLook look;
    const std::string stat = Contents(task / "stat");
    // The name in parentheses may hold anything, even ") ".
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) look.state = stat[close + 2];
    const std::string status = Contents(task / "status");
    look.switches = Field(status, "voluntary_ctxt_switches") + Field(status, "nonvoluntary_ctxt_switches");
    return look;
}

// Every thread of the process but the caller, by id.
std::map<std::string, ThreadLook> LookAtOthers() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::map<std::string, ThreadLook> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string id = task.path().filename();
        if (id != self) threads[id] = LookAt(task.path());
    }
    return threads;
}

bool AllAsleep(const std::map<std::string, ThreadLook>& threads) {
    for (const auto& [id, look] : threads) {
        if (look.state != 'S') return false;
    }
    return true;
}

}  // namespace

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

bool WaitUntilIdle(std::chrono::milliseconds timeout) {
    // One look is not enough: a thread seen asleep may have been woken by
    // one looked at after it. Two looks alike, all asleep, mean that no
    // thread ran in between.
    auto before = LookAtOthers();
    return WaitUntil(
        [&] {
            auto now = LookAtOthers();
            const bool idle = AllAsleep(now) && now == before;
            before = std::move(now);
            return idle;
        },
        timeout);
}

}  // namespace testing_support
