/*
 * Turns finished requests and recovered failures into log text, leaving the writing to the caller.
 * The pipeline fills a RequestRecord for FormatRequestLog, or calls FormatRecovery when a handler
 * threw. Both show local time to the second, and nothing is kept between calls.
 */
#include "app/web/request_log.hpp"

#include <ctime>

#include <fmt/format.h>

#include "app/util/text.hpp"

namespace web {
namespace {

// localtime_r fills a tm owned by this call. Plain localtime shares one static buffer, which
// requests finishing on different threads would overwrite for each other.
std::tm LocalTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

std::string_view StatusColour(unsigned status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    // Also reached by codes below 200, so a handed-over request logged as 101 gets the same colour
    // as a 500.
    return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[90;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    return "\x1b[90;47m";
}

constexpr std::string_view kReset = "\x1b[0m";

// The point ends the loop, so zeros of the whole part survive: 100 goes from "100.000000" to
// "100." and then "100".
std::string Trimmed(double value) {
    std::string text = fmt::format("{:.6f}", value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// Takes the largest unit that keeps the value at 1 or more: 999 gives "999ns", 12500 gives
// "12.5µs". From one second up, six decimals round off anything finer than a microsecond.
std::string FormatDuration(std::chrono::nanoseconds taken) {
    const auto ns = taken.count();
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000 * 1000) return Trimmed(static_cast<double>(ns) / 1e3) + "µs";
    if (ns < 1000LL * 1000 * 1000) return Trimmed(static_cast<double>(ns) / 1e6) + "ms";
    return Trimmed(static_cast<double>(ns) / 1e9) + "s";
}

std::string FormatRequestLog(const RequestRecord& record) {
    const std::tm local = LocalTime(record.finished);
    std::string line =
        fmt::format("[HTTP] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} |{} {:3} {}| {:>13} | {:>15} |{} {:<7}{} \"{}\"\n",
                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    StatusColour(record.status), record.status, kReset, FormatDuration(record.taken),
                    util::EscapeControls(record.clientAddress), MethodColour(record.method),
                    util::EscapeControls(record.method), kReset, util::EscapeControls(record.path));
    for (std::size_t i = 0; i < record.errors.size(); ++i) {
        line += fmt::format("Error #{:02}: {}\n", i + 1, util::EscapeControls(record.errors[i]));
    }
    return line;
}

// The trace goes in as it came, so its line breaks stay; only text is escaped.
std::string FormatRecovery(std::chrono::system_clock::time_point when, std::string_view text, std::string_view trace) {
    const std::tm local = LocalTime(when);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} Panic recovery -> {}\n{}\n", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       util::EscapeControls(text), trace);
}

}  // namespace web
