#pragma once
// The line a run redraws in place on a terminal, and whatever else reaches
// that terminal while it stands there: a log record clears the line, is
// written, and the line is drawn again under it, so that neither lands in the
// other. One mutex keeps each write whole. A stop from the terminal (SIGTSTP,
// Ctrl-Z) clears the line before the process stops; the first draw after it
// continues brings the line back.
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/util/log_writer.hpp"
#include "app/util/thread_annotations.hpp"

namespace cli {

class TerminalLine {
public:
    // fd: borrowed, open for the object's life.
    explicit TerminalLine(int fd) : fd_(fd) {}
    ~TerminalLine();
    TerminalLine(const TerminalLine&) = delete;
    TerminalLine& operator=(const TerminalLine&) = delete;

    // From now until Finish, SIGTSTP clears the line before the process stops.
    void ClearOnStops() VELK_EXCLUDES(mutex_);
    // Puts line in place of the one shown: back to the start, the line, the
    // rest of the old one cleared. The line shown already is not drawn
    // again, unless a stop cleared it. Nothing once finished.
    void Draw(const std::string& line) VELK_EXCLUDES(mutex_);
    // Runs write (which writes whole lines to the same terminal) with the
    // line cleared, and draws the line again below what it wrote; its result.
    bool WriteAbove(const std::function<bool()>& write) VELK_EXCLUDES(mutex_);
    // Ends the line shown with a line feed, so that what comes next starts
    // on a line of its own; from then on the line is never drawn again.
    void Finish() VELK_EXCLUDES(mutex_);
    // Text after the line is finished (the summary), whole.
    void Write(std::string_view text) VELK_EXCLUDES(mutex_);

private:
    static void OnStop(int signal);
    // The handler's part: async-signal-safe.
    void clearForStop();
    void restoreStopAction() VELK_REQUIRES(mutex_);

    const int fd_;
    util::Mutex mutex_;
    std::string shown_ VELK_GUARDED_BY(mutex_);
    bool finished_ VELK_GUARDED_BY(mutex_) = false;
    bool handlingStops_ VELK_GUARDED_BY(mutex_) = false;
    struct sigaction previousStopAction_ VELK_GUARDED_BY(mutex_) {};
    // Read by the signal handler, which may take no lock.
    std::atomic<bool> onScreen_{false};
    std::atomic<bool> clearedByStop_{false};
};

// A log writer that writes the records of inner around the line.
std::unique_ptr<util::LogWriter> AroundTheLine(std::unique_ptr<util::LogWriter> inner,
                                               std::shared_ptr<TerminalLine> line);

}  // namespace cli
