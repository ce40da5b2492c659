/*
 * Turns leveled records into single coloured lines and sends them, like raw text, through one
 * replaceable writer. A record is tested against the threshold and escaped, then numbered, laid
 * out and written under the back end's mutex. Replacing the writer takes the same mutex, so it
 * never changes in the middle of a line. The setup functions choose threshold and writer for the
 * one back end that ServiceLog holds.
 */
#include "app/util/log.hpp"

#include "app/util/text.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <vector>

namespace util {
namespace {

struct LevelStyle {
    std::string_view colour;  // empty: INFO has none
    std::string_view name;
};

LevelStyle StyleOf(Level level) {
    switch (level) {
        case Level::Critical: return {"\x1b[35m", "CRIT"};
        case Level::Error: return {"\x1b[31m", "ERRO"};
        case Level::Warning: return {"\x1b[33m", "WARN"};
        case Level::Notice: return {"\x1b[32m", "NOTI"};
        case Level::Info: return {"", "INFO"};
        case Level::Debug: return {"\x1b[36m", "DEBU"};
    }
    // Reached only by a value outside the enumeration; with no default in the switch, a compiler
    // can warn about a level left out.
    return {"", "????"};
}

std::string_view BaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string LocalClock() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part within the current second: 5042 ms since the epoch gives 42,
    // printed as 042.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

}  // namespace

std::string FormatLogLine(Level level, std::string_view module, const SourceLocation& where, std::uint64_t sequence,
                          std::string_view message) {
    const LevelStyle style = StyleOf(level);
    const std::string_view file = where.file;
    const std::string position = file.empty() ? std::string("???:0") : fmt::format("{}:{}", BaseName(file), where.line);
    // Widths are minimums, not cuts: sequence 10 shows as 00a and 4096 as 1000, and a position
    // longer than 20 characters pushes the rest to the right.
    std::string line = fmt::format("{}{} {:<20} | {} {:03x}\x1b[0m | {:>10} \u25b6 {}", style.colour, LocalClock(),
                                   position, style.name, sequence, module, message);
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

LogBackend::LogBackend()
    : threshold_(static_cast<int>(Level::Info)), writer_(std::make_unique<FdWriter>(STDOUT_FILENO)) {}

void LogBackend::Configure(Level threshold, std::unique_ptr<LogWriter> writer) {
    const MutexLock lock(mutex_);
    writer_ = std::move(writer);
    threshold_.store(static_cast<int>(threshold));
}

void LogBackend::Record(Level level, std::string_view module, const SourceLocation& where, std::string_view message) {
    // Tested before the lock, so a dropped record neither waits for a write in progress nor uses
    // up a sequence number.
    if (!Passes(level)) return;
    // One record, one line: what a message quotes (a file name, a tool's
    // output) cannot start lines of its own or steer the terminal. A line
    // feed that ends the message ends the line as it is.
    const bool endsLine = !message.empty() && message.back() == '\n';
    std::string safe = EscapeControls(endsLine ? message.substr(0, message.size() - 1) : message);
    if (endsLine) safe += '\n';
    const MutexLock lock(mutex_);
    // Numbered under the lock so that line order and numbers agree.
    const std::uint64_t sequence = sequence_.fetch_add(1) + 1;
    (void)writer_->Write(FormatLogLine(level, module, where, sequence, safe));
}

// No threshold, escaping or number applies here: the caller brings its own line feed.
void LogBackend::WriteRaw(std::string_view text) {
    const MutexLock lock(mutex_);
    (void)writer_->Write(text);
}

void LogBackend::WrapWriter(const std::function<std::unique_ptr<LogWriter>(std::unique_ptr<LogWriter>)>& wrap) {
    const MutexLock lock(mutex_);
    // wrap runs while the mutex is held and writer_ is empty, so it must not log through this back
    // end. It must return a writer, because Record and WriteRaw call through the pointer untested.
    writer_ = wrap(std::move(writer_));
}

LogBackend& ServiceLog() {
    // Built on first use, so a logger defined at namespace scope elsewhere can take it whatever
    // the order of initialisation.
    static LogBackend backend;
    return backend;
}

namespace {

// quiet: the threshold outside debug mode.
Error SetupLog(bool debug, const std::string& logFolder, int console, Level quiet) {
    if (!debug) {
        ServiceLog().Configure(quiet, std::make_unique<FdWriter>(console));
        return Error();
    }
    // Opened before the back end is touched: on failure the earlier writer and threshold stay in
    // force.
    Result<Fd> file = OpenLogFile(logFolder);
    if (!file) return file.Error();
    std::vector<std::unique_ptr<LogWriter>> destinations;
    destinations.push_back(std::make_unique<FdWriter>(std::move(file).Value()));
    destinations.push_back(std::make_unique<FdWriter>(console));
    ServiceLog().Configure(Level::Debug, std::make_unique<FanOutWriter>(std::move(destinations)));
    return Error();
}

}  // namespace

Error SetupServiceLog(bool debug, const std::string& logFolder) {
    return SetupLog(debug, logFolder, STDOUT_FILENO, Level::Info);
}

Error SetupCommandLog(bool debug, const std::string& logFolder) {
    return SetupLog(debug, logFolder, STDERR_FILENO, Level::Warning);
}

}  // namespace util
