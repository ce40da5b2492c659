#include "app/util/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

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

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// Drains both pipes until each reaches its end, whichever fills first.
void DrainBoth(int outFd, int errFd, std::string& out, std::string& err) {
    std::array<pollfd, 2> polls{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buffer{};
    int open = 2;
    while (open > 0) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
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
}

}  // namespace

ProgramRun RunProgram(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory) {
    ProgramRun run;
    auto out = MakePipe();
    auto err = MakePipe();
    if (!out || !err) {
        run.startError = Error::FromErrno("fork/exec", executable, errno);
        return run;
    }
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.Get(), out->write.Get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.Get(), err->write.Get(), STDERR_FILENO);
    if (!workingDirectory.empty()) ::posix_spawn_file_actions_addchdir_np(actions.Get(), workingDirectory.c_str());

    std::vector<std::string> argvStrings;
    argvStrings.reserve(arguments.size() + 1);
    argvStrings.push_back(executable);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvStrings) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), actions.Get(), nullptr, argv.data(), environ);
    // Our copies of the write ends must go, or the reads below never see their end.
    out->write.Reset();
    err->write.Reset();
    if (spawned != 0) {
        run.startError = Error::FromErrno("fork/exec", executable, spawned);
        return run;
    }
    DrainBoth(out->read.Get(), err->read.Get(), run.standardOutput, run.standardError);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
        run.exitStatus = 128 + WTERMSIG(status);
    } else {
        run.exitStatus = WEXITSTATUS(status);
    }
    return run;
}

}  // namespace util
