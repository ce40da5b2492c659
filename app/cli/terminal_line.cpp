#include "app/cli/terminal_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/util/fd.hpp"

namespace cli {
namespace {

// Back to the line's start, the line cleared.
constexpr std::string_view kClear = "\r\x1b[K";

// The line whose stop handler is installed; one at a time.
std::atomic<TerminalLine*> stoppable{nullptr};

class AroundTheLineWriter final : public util::LogWriter {
public:
    AroundTheLineWriter(std::unique_ptr<util::LogWriter> inner, std::shared_ptr<TerminalLine> line)
        : inner_(std::move(inner)), line_(std::move(line)) {}
    bool Write(std::string_view text) override {
        return line_->WriteAbove([this, text] { return inner_->Write(text); });
    }

private:
    std::unique_ptr<util::LogWriter> inner_;
    std::shared_ptr<TerminalLine> line_;
};

void WriteRest(int fd, std::string_view text) {
    // A reader that went away costs it the report, not the run.
    (void)util::WriteAll(fd, text);
}

}  // namespace

TerminalLine::~TerminalLine() {
    const util::MutexLock lock(mutex_);
    restoreStopAction();
}

void TerminalLine::ClearOnStops() {
    const util::MutexLock lock(mutex_);
    if (handlingStops_ || finished_) return;
    TerminalLine* none = nullptr;
    if (!stoppable.compare_exchange_strong(none, this)) return;
    struct sigaction action {};
    action.sa_handler = &TerminalLine::OnStop;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    handlingStops_ = ::sigaction(SIGTSTP, &action, &previousStopAction_) == 0;
    if (!handlingStops_) stoppable.store(nullptr);
}

void TerminalLine::restoreStopAction() {
    if (!handlingStops_) return;
    ::sigaction(SIGTSTP, &previousStopAction_, nullptr);
    stoppable.store(nullptr);
    handlingStops_ = false;
}

void TerminalLine::OnStop(int signal) {
    const int savedErrno = errno;
    if (TerminalLine* line = stoppable.load()) line->clearForStop();
    // Stopped as the signal alone would have stopped the process, then
    // continued here with the handler back in place.
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    ::sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    ::sigaction(signal, &stop, &ours);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    ::sigaction(signal, &ours, nullptr);
    errno = savedErrno;
}

void TerminalLine::clearForStop() {
    if (!onScreen_.load()) return;
    (void)::write(fd_, kClear.data(), kClear.size());
    clearedByStop_.store(true);
}

void TerminalLine::Draw(const std::string& line) {
    const util::MutexLock lock(mutex_);
    if (finished_) return;
    const bool cleared = clearedByStop_.exchange(false);
    if (line == shown_ && !cleared) return;
    // Back to the line's start and the rest of the old line cleared: a
    // shorter line leaves nothing of a longer one behind.
    // On screen from before the write: a stop that comes as soon as the line
    // shows must find it there to clear.
    onScreen_.store(true);
    WriteRest(fd_, "\r" + line + "\x1b[K");
    shown_ = line;
}

bool TerminalLine::WriteAbove(const std::function<bool()>& write) {
    const util::MutexLock lock(mutex_);
    const bool up = onScreen_.load();
    if (up) WriteRest(fd_, kClear);
    const bool written = write();
    if (up) {
        WriteRest(fd_, "\r" + shown_ + "\x1b[K");
        clearedByStop_.store(false);
    }
    return written;
}

void TerminalLine::Finish() {
    const util::MutexLock lock(mutex_);
    if (finished_) return;
    finished_ = true;
    restoreStopAction();
    if (onScreen_.exchange(false)) WriteRest(fd_, "\n");
}

void TerminalLine::Write(std::string_view text) {
    const util::MutexLock lock(mutex_);
    WriteRest(fd_, text);
}

std::unique_ptr<util::LogWriter> AroundTheLine(std::unique_ptr<util::LogWriter> inner,
                                               std::shared_ptr<TerminalLine> line) {
    return std::make_unique<AroundTheLineWriter>(std::move(inner), std::move(line));
}

}  // namespace cli
