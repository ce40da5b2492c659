#include "app/util/failure.hpp"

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

}  // namespace

Failure::Failure(std::string text, std::any value) : text_(std::move(text)), value_(std::move(value)) {
    frames_.resize(kMaxFrames);
    const int count = ::backtrace(frames_.data(), kMaxFrames);
    frames_.resize(static_cast<std::size_t>(count > 0 ? count : 0));
}

std::string Failure::Trace() const {
    if (frames_.empty()) return "(no trace)\n";
    const std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size())), &std::free);
    std::string trace;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        trace += fmt::format("  #{} {}\n", i, symbols ? symbols.get()[i] : "?");
    }
    return trace;
}

void DieOfFailure(const std::exception& failure) {
    std::string report = fmt::format("failure: {}\n", failure.what());
    if (const auto* ours = dynamic_cast<const Failure*>(&failure)) {
        report += "trace:\n" + ours->Trace();
    }
    (void)WriteAll(STDERR_FILENO, report);
    ChildGroups::KillAll();
    std::_Exit(2);
}

}  // namespace util
