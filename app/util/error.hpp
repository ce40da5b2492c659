#pragma once
// Expected outcomes are returned as an Error value: none on success, otherwise
// a text (and, for system errors, the errno-based code so callers can tell a
// missing file from a refused one).
#include <string>
#include <string_view>
#include <system_error>

namespace util {

class Error {
public:
    Error() = default;
    explicit Error(std::string text, std::error_code code = {}) : failed_(true), text_(std::move(text)), code_(code) {}

    // "open /a/b.png: no such file or directory"
    static Error FromErrno(std::string_view operation, std::string_view path, int errnum);

    explicit operator bool() const { return failed_; }
    const std::string& Text() const { return text_; }
    std::error_code Code() const { return code_; }

private:
    bool failed_ = false;
    std::string text_;
    std::error_code code_;
};

// strerror's text with a lower-case first letter, as our messages read.
std::string SystemMessage(int errnum);

}  // namespace util
