#pragma once
// Durations as they are written on the command line: one or more decimal
// numbers each with its unit ("2s", "500ms", "1.5s", "1m30s"; h, m, s, ms),
// or a bare "0". Pure; the value is rounded to the millisecond.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace conf {

// None for a text that is not such a duration, or a negative one.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest of those texts that reads back as the value: "2s", "500ms", "1m30s".
std::string DurationText(std::chrono::milliseconds duration);

}  // namespace conf
