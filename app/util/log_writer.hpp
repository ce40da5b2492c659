#pragma once
// Destinations of log lines. A writer takes one whole line at a time; the back
// end serialises the calls, so writers need no lock of their own.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/fd.hpp"
#include "app/util/result.hpp"

namespace util {

class LogWriter {
public:
    virtual ~LogWriter() = default;
    // False when the line could not be written whole.
    virtual bool Write(std::string_view line) = 0;
};

// Writes to a descriptor it may or may not own (standard output is not ours).
class FdWriter final : public LogWriter {
public:
    // Borrows fd: the caller keeps it open for the writer's life.
    explicit FdWriter(int fd) : fd_(fd) {}
    explicit FdWriter(Fd owned) : fd_(owned.Get()), owned_(std::move(owned)) {}
    bool Write(std::string_view line) override;

private:
    int fd_;
    Fd owned_;
};

// Writes each line to every destination in turn and stops at the first that
// fails, so a line the log file refused does not reach the console either.
class FanOutWriter final : public LogWriter {
public:
    explicit FanOutWriter(std::vector<std::unique_ptr<LogWriter>> destinations)
        : destinations_(std::move(destinations)) {}
    bool Write(std::string_view line) override;

private:
    std::vector<std::unique_ptr<LogWriter>> destinations_;
};

// The debug log's name inside the cache folder.
inline constexpr const char* kLogFileName = "log.txt";

// Opens the debug log file (kLogFileName in folder) for appending, making the
// folder private and the file 0600 when missing. The log names the user's
// files, so a link in its place, or a file of another account, is refused.
Result<Fd> OpenLogFile(const std::string& folder);

}  // namespace util
