#pragma once
// Destinations of log lines. A writer takes one whole line at a time; the back
// end serialises the calls, so writers need no lock of their own. Lines come
// coloured; a destination that is no terminal gets them without colour.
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

// Whether lines written to fd should keep their colour sequences: only when
// fd is a terminal and NO_COLOR is unset or empty (the common convention).
bool ColourFor(int fd);

// The text without its colour sequences (ESC "[" digits and ";" ... "m").
// What a record quotes is escaped before it reaches a writer, so every such
// sequence in a line is the layout's own.
std::string WithoutColour(std::string_view text);

// Writes to a descriptor it may or may not own (standard output is not ours),
// in colour when ColourFor says so as the writer is made.
class FdWriter final : public LogWriter {
public:
    // Borrows fd: the caller keeps it open for the writer's life.
    explicit FdWriter(int fd) : fd_(fd), colour_(ColourFor(fd)) {}
    explicit FdWriter(Fd owned) : fd_(owned.Get()), colour_(ColourFor(fd_)), owned_(std::move(owned)) {}
    bool Write(std::string_view line) override;
    bool Colour() const { return colour_; }

private:
    int fd_;
    bool colour_;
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
