/*
 * Forks and execs a program with its standard streams redirected, and polls for what a test waits
 * on: the end of the program, a text in its output, or another process going away. The constructor
 * starts the child. Wait is where it gets reaped, and the result stays in status_, which Kill and
 * Signal check before they send anything. The free functions at the end work without the class;
 * one of them runs a function in a forked child and brings its string back over a pipe.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "app/util/fd.hpp"
#include "tests/support/wait.hpp"

namespace testing_support {

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::vector<std::pair<std::string, std::optional<std::string>>> environment,
                           std::string workingDirectory, int stdoutFd) {
    const std::string out = outputs_ / "stdout";
    const std::string err = outputs_ / "stderr";
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must outlive the execv call; execv also
    // needs the closing null pointer.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // There from the start, so that a test may read them before the child runs.
    for (const std::string& file : {out, err}) ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // On a terminal it runs as a shell starts a job there, in a process
        // group of its own: a group with its parent outside it, in the same
        // session, is never orphaned, so a terminal stop (SIGTSTP) stops it
        // even when the tests themselves run in the background.
        if (stdoutFd >= 0) ::setpgid(0, 0);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : outFd, 1);
        ::dup2(errFd, 2);
        // Done after the fork, so the tests' own environment stays as it was; execv passes the
        // changed one on.
        for (const auto& [name, value] : environment) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // A relative program path is resolved from this new folder. _exit skips the exit handlers
        // and stdio buffers copied from the parent.
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() { Kill(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const bool ended = WaitUntil(
        [this] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            // An exit with 3 gives 3, an end by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        },
        timeout);
    return ended ? status_ : std::nullopt;
}

void ChildProcess::Kill() {
    // Once reaped, the id may belong to an unrelated process, which must not be hit.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::string ChildProcess::Stdout() const { return ReadFile(outputs_ / "stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(outputs_ / "stderr"); }

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

bool ProcessEnds(pid_t pid, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [pid] {
            // Signal 0 delivers nothing and only tests whether the id exists.
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            // Whoever adopted it may not have collected it yet.
            std::string stat;
            try {
                stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            } catch (const std::exception&) {
                // The process went away between the check above and this read.
                return true;
            }
            // The command name stands in parentheses and may itself hold one, so the last one
            // counts: in "12 (a) b) Z 1" the state is two characters after it.
            const auto close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        },
        timeout);
}

int FreePort() {
    const util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which port it took.
    address.sin_port = 0;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string RunUnprivileged(const std::function<std::string()>& body) {
    // Without root, body runs right here and its side effects stay; in the forked child below only
    // the returned string survives.
    if (::geteuid() != 0) return body();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // The user id goes last, because after giving it up the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string result = body();
        (void)util::WriteAll(pipeFds[1], result);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool expired = false;
    for (;;) {
        // Worked out anew each turn, so that interruptions and small reads don't stretch the 30
        // seconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{pipeFds[0], POLLIN, 0};
        // A negative timeout would make poll wait forever, so a passed deadline counts as a
        // timeout without calling it.
        const int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            expired = true;
            break;
        }
        const ssize_t got = polled < 0 ? -1 : ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file, which arrives only because the parent closed its own copy of the
        // write end.
        if (got <= 0) break;
        result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    // Killed before the blocking waitpid, which could otherwise hang on a stuck child; the throw
    // comes after reaping, so no zombie remains.
    if (expired) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (expired) throw std::runtime_error("unprivileged child did not finish in time");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unprivileged child failed");
    return result;
}

}  // namespace testing_support
