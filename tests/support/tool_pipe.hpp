#pragma once
// A named pipe between a test and a fake tool, so that each tells the other
// that something has happened instead of guessing how long it takes. The
// test holds the pipe open for reading and writing: neither side's open
// blocks, a line the tool writes waits in the pipe until the test reads it,
// and a tool still waiting for a line reads end-of-file once the object is
// gone, so a failed test leaves no tool waiting.
#include <chrono>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace testing_support {

class ToolPipe {
public:
    ToolPipe();
    ~ToolPipe();
    ToolPipe(const ToolPipe&) = delete;
    ToolPipe& operator=(const ToolPipe&) = delete;

    // Shell for a fake tool: tells the test the words (which the shell
    // expands) as one line.
    std::string Tell(const std::string& words) const;
    // Shell for a fake tool: waits until the test sends a line. Bounded, in
    // case the test process itself is stuck.
    std::string Await() const;

    // The next line a tool told, without its line feed; nullopt when none
    // comes within the timeout (with none, when the pipe holds none already).
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Lets one waiting tool go on.
    void Send();

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::string buffered_;
};

}  // namespace testing_support
