#pragma once
// A failure abandons the operation in progress. It is caught only at the two
// recovery points: the HTTP layer (status 500) and the process (exit status 2).
#include <any>
#include <exception>
#include <string>
#include <vector>

namespace util {

class Failure : public std::exception {
public:
    // The raised value's text; the value itself when it was not a text.
    explicit Failure(std::string text, std::any value = {});

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& Text() const { return text_; }
    const std::any& Value() const { return value_; }
    // The calls that led to the raise, one frame a line, names demangled.
    std::string Trace() const;

private:
    std::string text_;
    std::any value_;
    std::vector<void*> frames_;
};

// The process's recovery point: writes "velk: " and the failure's text as one
// line to the error console, then its trace only when velk_debug is set (not
// empty), and ends the process with exit status 2. A failure that ends the
// process is one the user has to act on: its text says what to do.
[[noreturn]] void DieOfFailure(const std::exception& failure);

// Runs a thread's body; a failure that escapes it ends the process.
template <class Body>
void RunOrDie(Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& failure) {
        DieOfFailure(failure);
    }
}

}  // namespace util
