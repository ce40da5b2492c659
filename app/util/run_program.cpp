#include "app/util/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "app/util/child_groups.hpp"
#include "app/util/fd.hpp"

extern char** environ;

namespace util {
namespace {

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> MakePipe() {
    int fds[2];
    // Close-on-exec, so a pipe of one run never leaks into a program that
    // another thread starts at the same moment (it would hold our EOF back).
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

using Clock = std::chrono::steady_clock;

// What poll may wait before the deadline, in whole milliseconds rounded up
// so that a wake-up never comes just short of it; -1 (for ever) without one.
int PollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

// Drains both pipes until each reaches its end, whichever fills first, and
// waits for the program's exit when exitFd (a pidfd) is valid. False when
// the deadline passed first.
bool FollowRun(int outFd, int errFd, int exitFd, std::optional<Clock::time_point> deadline, std::string& out,
               std::string& err) {
    std::array<pollfd, 3> polls{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}, pollfd{exitFd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    // Left unfilled: only what read() wrote is ever looked at.
    std::array<char, 65536> buffer;
    int open = exitFd >= 0 ? 3 : 2;
    while (open > 0) {
        const int ready = ::poll(polls.data(), polls.size(), PollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (ready == 0) return false;
        if (polls[2].fd >= 0 && polls[2].revents != 0) {
            polls[2].fd = -1;
            --open;
        }
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            const ssize_t got = ::read(polls[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                polls[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// What the child does between vfork and exec: only async-signal-safe calls
// that touch nothing but its own stack and descriptors, since it runs in the
// parent's memory, and never a return.
[[noreturn]] void BecomeProgram(const char* executable, char* const* argv, char* const* envp,
                                const char* workingDirectory, pid_t parent, int outFd, int errFd,
                                int statusFd) noexcept {
    const auto fail = [statusFd](int errnum) {
        (void)!::write(statusFd, &errnum, sizeof errnum);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    // Dies with us, even when we are killed and cannot tidy up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // We ignore SIGPIPE and may block signals; a program starts afresh.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (nullFd < 0) fail(errno);
    if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) {
        fail(errno);
    }
    // Nothing of ours beyond the three: not the listening socket, not a
    // client's connection, not another run's pipes. The status pipe closes
    // itself at exec.
    if (statusFd > 3) ::close_range(3, static_cast<unsigned>(statusFd) - 1, 0);
    ::close_range(static_cast<unsigned>(statusFd) + 1, ~0U, 0);
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) fail(errno);
    ::execve(executable, argv, envp);
    fail(errno);
    ::_exit(127);
}

// The child's pid, or minus the errno of a start that failed. vfork, not
// fork: a fork copies the page tables of the whole service, and then every
// page it writes is copied again, on every thread, at each of the thousands
// of tool runs of a large batch. Every signal is blocked across it, so that
// no handler of ours runs in the child before it has reset them. A function
// of its own, so that nothing of the caller's lives across the vfork.
[[gnu::noinline]] pid_t StartProgram(const char* executable, char* const* argv, char* const* envp,
                                     const char* workingDirectory, pid_t parent, int outFd, int errFd,
                                     int statusFd) noexcept {
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::vfork();
    if (pid == 0) BecomeProgram(executable, argv, envp, workingDirectory, parent, outFd, errFd, statusFd);
    const int started = pid < 0 ? -errno : pid;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

// Ours with each of changes ("NAME=value") in place of NAME or added; the
// pointers are into environ and changes, which outlive the exec.
std::vector<char*> ChangedEnvironment(const std::vector<std::string>& changes) {
    std::vector<char*> entries;
    const auto changed = [&changes](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        return std::any_of(changes.begin(), changes.end(), [name](const std::string& change) {
            return change.size() > name.size() && change.compare(0, name.size(), name) == 0 &&
                   change[name.size()] == '=';
        });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!changed(*entry)) entries.push_back(*entry);
    }
    for (const std::string& change : changes) entries.push_back(const_cast<char*>(change.c_str()));
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

Result<ProgramExit> RunProgram(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& workingDirectory, const RunLimits& limits,
                               const std::vector<std::string>& environment) {
    ProgramExit run;
    std::optional<Clock::time_point> deadline;
    if (limits.timeLimit) deadline = Clock::now() + *limits.timeLimit;
    auto out = MakePipe();
    auto err = MakePipe();
    auto status = MakePipe();
    if (!out || !err || !status) return Error::FromErrno("fork/exec", executable, errno);
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<std::string> argvStrings;
    argvStrings.reserve(arguments.size() + 1);
    argvStrings.push_back(executable);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argvStrings.size() + 1);
    for (auto& argument : argvStrings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::vector<char*> envp = environment.empty() ? std::vector<char*>{} : ChangedEnvironment(environment);
    const char* folder = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    const pid_t parent = ::getpid();

    const pid_t pid = StartProgram(executable.c_str(), argv.data(), envp.empty() ? environ : envp.data(), folder,
                                   parent, out->write.Get(), err->write.Get(), status->write.Get());
    if (pid < 0) return Error::FromErrno("fork/exec", executable, -pid);
    // Set here too, so the group exists before anyone may want to kill it.
    ::setpgid(pid, pid);
    const bool noted = ChildGroups::Add(pid);
    // Checked after the group is noted: a stop either sees it in the table
    // or has set the flag before this load (both sequentially consistent).
    if (limits.cancelled != nullptr && limits.cancelled->load()) ::kill(-pid, SIGKILL);
    // Only a deadline needs to see the exit as it happens: a program may close
    // its output and go on. Without a pidfd (kernels before 5.3) the limit
    // holds until the output closes, and the wait after it is unbounded.
    const Fd exited(deadline ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    // Our copies of the write ends must go, or the reads below never see their end.
    out->write.Reset();
    err->write.Reset();
    status->write.Reset();
    int execErrno = 0;
    ssize_t got = 0;
    do {
        got = ::read(status->read.Get(), &execErrno, sizeof execErrno);
    } while (got < 0 && errno == EINTR);
    const bool started = got != static_cast<ssize_t>(sizeof execErrno);
    if (started &&
        !FollowRun(out->read.Get(), err->read.Get(), exited.Get(), deadline, run.standardOutput, run.standardError)) {
        run.overTimeLimit = true;
        ::kill(-pid, SIGKILL);
    }
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {}
    // The program is gone; what it started in its group goes with it.
    ::kill(-pid, SIGKILL);
    if (noted) ChildGroups::Remove(pid);
    if (!started) return Error::FromErrno("fork/exec", executable, execErrno);
    if (WIFSIGNALED(waitStatus)) {
        run.signal = WTERMSIG(waitStatus);
        run.exitStatus = 128 + WTERMSIG(waitStatus);
    } else {
        run.exitStatus = WEXITSTATUS(waitStatus);
    }
    return run;
}

}  // namespace util
