/*
 * Opens a pseudo-terminal pair and reads its controlling side against a deadline, by polling for
 * the time left and then reading once. ReadUntil keeps surplus bytes in unread_, which later
 * ReadUntil calls search first and ReadToEnd puts before its own output. ReadToEnd needs
 * CloseTerminal first, since our own open copy would keep the end from coming.
 */
#include "tests/support/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

PseudoTerminal::PseudoTerminal(unsigned short columns) : controller_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // The terminal side can be opened only after grantpt and unlockpt, so both come before ptsname
    // and OpenFile.
    if (!controller_.Valid() || ::grantpt(controller_.Get()) != 0 || ::unlockpt(controller_.Get()) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    const char* name = ::ptsname(controller_.Get());
    if (name == nullptr) throw std::runtime_error("no pseudo-terminal name");
    terminal_ = util::OpenFile(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (!terminal_.Valid()) throw std::runtime_error("cannot open the pseudo-terminal");
    termios modes{};
    ::tcgetattr(terminal_.Get(), &modes);
    // With OPOST on, a terminal normally turns a written \n into \r\n, and the bytes read would
    // differ from those written.
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(terminal_.Get(), TCSANOW, &modes);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ::ioctl(controller_.Get(), TIOCSWINSZ, &size);
}

std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        // A timeout or an interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (polled <= 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A pseudo-terminal whose other side no process holds any more says EIO.
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> PseudoTerminal::ReadToEnd(std::chrono::milliseconds timeout) const {
    std::optional<std::string> rest = ReadUntilClosed(controller_.Get(), timeout);
    if (rest) rest->insert(0, unread_);
    return rest;
}

std::optional<std::string> PseudoTerminal::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // The search covers all of unread_, so a text split over two reads is still found: with
        // "ab>cd" held and ">" wanted, "ab>" is returned and "cd" stays.
        if (const auto found = unread_.find(text); found != std::string::npos) {
            std::string part = unread_.substr(0, found + text.size());
            unread_.erase(0, found + text.size());
            return part;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{controller_.Get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::read(controller_.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // What came so far stays in unread_, so a later ReadToEnd can still return it.
        if (got <= 0) return std::nullopt;
        unread_.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace testing_support
