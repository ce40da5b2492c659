#pragma once
// Leveled logging with named modules. Every logger writes through one back end
// (line layout, threshold, writer); the back end's mutex keeps lines whole and
// the sequence number counts the records that pass the threshold.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "app/util/log_writer.hpp"
#include "app/util/source_location.hpp"
#include "app/util/thread_annotations.hpp"

namespace util {

enum class Level { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

class LogBackend {
public:
    // Standard output at threshold INFO until configured.
    LogBackend();

    void Configure(Level threshold, std::unique_ptr<LogWriter> writer);
    bool Passes(Level level) const { return static_cast<int>(level) <= threshold_.load(); }

    // Lays out one record as a line and writes it, if its level passes.
    void Record(Level level, std::string_view module, const SourceLocation& where, std::string_view message);
    // Writes text as it is (the HTTP layer's lines), never interleaved with records.
    void WriteRaw(std::string_view text);
    // Puts wrap(the writer) in its place: a console that shows more than the
    // records (a progress line) writes them around what it shows.
    void WrapWriter(const std::function<std::unique_ptr<LogWriter>(std::unique_ptr<LogWriter>)>& wrap);

private:
    std::atomic<int> threshold_;
    std::atomic<std::uint64_t> sequence_{0};
    Mutex mutex_;  // serialises every write
    std::unique_ptr<LogWriter> writer_ VELK_GUARDED_BY(mutex_);
};

// The back end every logger of the service writes through.
LogBackend& ServiceLog();

// Lays out one record (exposed for tests of the layout).
std::string FormatLogLine(Level level, std::string_view module, const SourceLocation& where, std::uint64_t sequence,
                          std::string_view message);

// A format string that remembers where the logging call stands.
template <class... Args>
struct LogFormat {
    template <class Text>
        requires std::is_convertible_v<const Text&, std::string_view>
    consteval LogFormat(const Text& text, SourceLocation where = SourceLocation::Current())
        : format(text), location(where) {}
    fmt::format_string<Args...> format;
    SourceLocation location;
};

class Logger {
public:
    explicit Logger(std::string module, LogBackend& backend = ServiceLog())
        : module_(std::move(module)), backend_(&backend) {}

    template <class... Args>
    void Critical(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
        Write(Level::Critical, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Error(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
        Write(Level::Error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Warning(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
        Write(Level::Warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Notice(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
        Write(Level::Notice, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Info(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
        Write(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Debug(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) const {
        Write(Level::Debug, format, std::forward<Args>(args)...);
    }

    const std::string& Module() const { return module_; }
    // Whether a record of this level would be written: a caller can skip
    // making the text of one that would not.
    bool Logs(Level level) const { return backend_->Passes(level); }

private:
    template <class... Args>
    void Write(Level level, const LogFormat<std::type_identity_t<Args>...>& format, Args&&... args) const {
        // Formatting a record that is dropped would be wasted work.
        if (!backend_->Passes(level)) return;
        backend_->Record(level, module_, format.location, fmt::format(format.format, std::forward<Args>(args)...));
    }

    std::string module_;
    LogBackend* backend_;
};

// Sets the service's back end up: threshold DEBUG in debug mode, else INFO;
// in debug mode each line goes to the log file in logFolder (OpenLogFile)
// first, then to standard output. Returns the error of opening the log file.
[[nodiscard]] Error SetupServiceLog(bool debug, const std::string& logFolder);
// The same for a one-shot command, whose standard output is its report:
// records go to standard error, and only warnings and worse unless in debug
// mode.
[[nodiscard]] Error SetupCommandLog(bool debug, const std::string& logFolder);

}  // namespace util
