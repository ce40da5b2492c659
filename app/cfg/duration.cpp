#include "app/cfg/duration.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace conf {
namespace {

struct Unit {
    std::string_view name;
    std::int64_t milliseconds;
};

// "ms" before "m", so that the longer name is tried first.
constexpr Unit kUnits[] = {{"ms", 1}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}};

// A year is far beyond any wait this program has; it also keeps the sums
// below overflow.
constexpr std::int64_t kLongest = 366LL * 24 * 3'600'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
    if (text == "0") return std::chrono::milliseconds(0);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // In millionths of a millisecond, so that "1.5ms" and "0.001s" add up exactly.
    constexpr std::int64_t kParts = 1'000'000;
    std::int64_t total = 0;
    while (!text.empty()) {
        std::int64_t whole = 0;
        std::int64_t fraction = 0;
        std::int64_t scale = 1;
        bool anyDigit = false;
        while (!text.empty() && IsDigit(text.front())) {
            whole = whole * 10 + (text.front() - '0');
            if (whole > kLongest) return std::nullopt;
            anyDigit = true;
            text.remove_prefix(1);
        }
        if (!text.empty() && text.front() == '.') {
            text.remove_prefix(1);
            while (!text.empty() && IsDigit(text.front())) {
                // Digits past the ninth change nothing a millisecond can show.
                if (scale < 1'000'000'000) {
                    fraction = fraction * 10 + (text.front() - '0');
                    scale *= 10;
                }
                anyDigit = true;
                text.remove_prefix(1);
            }
        }
        if (!anyDigit) return std::nullopt;
        const Unit* unit = nullptr;
        for (const Unit& candidate : kUnits) {
            if (text.starts_with(candidate.name)) {
                unit = &candidate;
                break;
            }
        }
        if (unit == nullptr) return std::nullopt;
        text.remove_prefix(unit->name.size());
        // A unit is followed by the next number or by the end.
        if (!text.empty() && !IsDigit(text.front()) && text.front() != '.') return std::nullopt;
        if (whole > kLongest / unit->milliseconds) return std::nullopt;
        // The fraction in billionths of the unit: with a million parts to
        // the millisecond, a thousandth of its milliseconds each.
        for (; scale < 1'000'000'000; scale *= 10) fraction *= 10;
        total += whole * unit->milliseconds * kParts + fraction * unit->milliseconds / 1000;
        if (total > kLongest * kParts) return std::nullopt;
    }
    return std::chrono::milliseconds((total + kParts / 2) / kParts);
}

std::string DurationText(std::chrono::milliseconds duration) {
    std::int64_t left = duration.count();
    if (left <= 0) return "0s";
    std::string text;
    for (const Unit& unit : {kUnits[1], kUnits[2], kUnits[3], kUnits[0]}) {
        if (left >= unit.milliseconds) {
            text += fmt::format("{}{}", left / unit.milliseconds, unit.name);
            left %= unit.milliseconds;
        }
    }
    return text;
}

}  // namespace conf
