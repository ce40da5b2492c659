#pragma once
// Runs a program for a test: its output goes to files the test can read at any
// time, and the process is killed and reaped when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace testing_support {

class ChildProcess {
public:
    // environment: variables to set (value) or unset (nullopt) for the child.
    // stdoutFd: when given, the child's standard output instead of the file
    // that Stdout reads (a terminal, say); the child then runs in a process
    // group of its own, as a job a shell starts.
    ChildProcess(std::vector<std::string> argv,
                 std::vector<std::pair<std::string, std::optional<std::string>>> environment = {},
                 std::string workingDirectory = {}, int stdoutFd = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status, or nullopt when it has not ended within the timeout
    // (-signal when a signal ended it).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Kill();
    void Signal(int signal);
    pid_t Pid() const { return pid_; }

    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the standard output holds text; false on timeout.
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    TempDir outputs_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
int FreePort();

// True once no process with this id runs any more (a zombie counts as gone);
// waits up to timeout for that.
bool ProcessEnds(pid_t pid, std::chrono::milliseconds timeout);

// Runs body in a child process without root's privileges (as nobody) when the
// tests run as root, in this process otherwise; returns what body returned.
// Root reads every folder whatever its permission bits, so tests of refused
// access need this.
std::string RunUnprivileged(const std::function<std::string()>& body);

}  // namespace testing_support
