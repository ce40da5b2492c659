/*
 * Records the call stack as raw addresses when a failure is built and turns them into names only
 * when a trace is asked for, so a failure nobody traces costs no symbol lookup. When a failure
 * ends the process, the report is written first, then the child groups are killed, then the
 * process exits.
 */
#include "app/util/failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/util/child_groups.hpp"
#include "app/util/fd.hpp"

namespace util {
namespace {

constexpr int kMaxFrames = 48;

// The frame "file(_ZN4util7FailureC1E…+0xb6) [0x…]" with its symbol as the
// source spells it: a mangled name helps nobody who reads the trace.
std::string Demangled(std::string_view frame) {
    const auto open = frame.find('(');
    if (open == std::string_view::npos) return std::string{frame};
    const auto end = frame.find_first_of("+)", open);
    // "app(_Z3foov+0x1b)" yields "_Z3foov" and becomes "app(foo()+0x1b)"; "app(+0x1b)" has no name
    // between the marks and stays as it is.
    if (end == std::string_view::npos || end == open + 1) return std::string{frame};
    const std::string mangled{frame.substr(open + 1, end - open - 1)};
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !name) return std::string{frame};
    return fmt::format("{}{}{}", frame.substr(0, open + 1), name.get(), frame.substr(end));
}

bool TraceWanted() {
    const char* debug = std::getenv("velk_debug");
    return debug != nullptr && *debug != '\0';
}

}  // namespace

Failure::Failure(std::string text, std::any value) : text_(std::move(text)), value_(std::move(value)) {
    // backtrace fills at most this many slots, innermost call first, so a deeper stack loses its
    // outermost callers.
    frames_.resize(kMaxFrames);
    const int count = ::backtrace(frames_.data(), kMaxFrames);
    frames_.resize(static_cast<std::size_t>(count > 0 ? count : 0));
}

std::string Failure::Trace() const {
    if (frames_.empty()) return "(no trace)\n";
    // The pointers and their strings are one malloc block, hence the single free; when it is null,
    // each frame prints as "?".
    const std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size())), &std::free);
    std::string trace;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        trace += fmt::format("  #{} {}\n", i, symbols ? Demangled(symbols.get()[i]) : "?");
    }
    return trace;
}

void DieOfFailure(const std::exception& failure) {
    std::string report = fmt::format("velk: {}\n", failure.what());
    if (TraceWanted()) {
        if (const auto* ours = dynamic_cast<const Failure*>(&failure)) report += "trace:\n" + ours->Trace();
    }
    (void)WriteAll(STDERR_FILENO, report);
    ChildGroups::KillAll();
    // Skips destructors and exit handlers, which could pull static objects from under threads that
    // are still running.
    std::_Exit(2);
}

}  // namespace util
