#pragma once
// A pseudo-terminal for a child's output: the test keeps the controlling side
// and reads, with a deadline, what the child wrote to the terminal side. The
// terminal passes bytes as they are written (no line-feed translation) and
// says it is `columns` wide.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/fd.hpp"

namespace testing_support {

// Everything read from fd until every writer has closed it (end of file, or
// EIO from a pseudo-terminal); nullopt when the timeout passes first.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds timeout);

class PseudoTerminal {
public:
    // Throws when the system gives none.
    explicit PseudoTerminal(unsigned short columns = 100);

    // The terminal side, to hand to a child as its output.
    int Terminal() const { return terminal_.Get(); }
    // Our copy of the terminal side goes, once the child has its own: the
    // output ends when the last copy closes.
    void CloseTerminal() { terminal_.Reset(); }
    // Everything written until every copy of the terminal side has closed;
    // nullopt when the timeout passes first.
    std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout) const;
    // Reads on until what was written since the last call holds text (that
    // part, up to text's end, is the answer; the rest stays for the next
    // read); nullopt when the timeout passes or the output ends first.
    std::optional<std::string> ReadUntil(std::string_view text, std::chrono::milliseconds timeout);

private:
    util::Fd controller_;
    util::Fd terminal_;
    std::string unread_;  // read from the terminal, not yet handed out
};

}  // namespace testing_support
