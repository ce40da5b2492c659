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

// Opens the debug log file for appending, creating it with mode 0666. A
// symbolic link in its place is refused: the name is fixed and lies in a folder
// that other users can write to.
Result<Fd> OpenLogFile(const std::string& path);

}  // namespace util
