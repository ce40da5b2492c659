#include "app/cli/human_size.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace cli {

std::string HumanSize(std::int64_t bytes) {
    // The magnitude as unsigned, so that the most negative count has one too.
    const std::uint64_t magnitude =
        bytes < 0 ? ~static_cast<std::uint64_t>(bytes) + 1 : static_cast<std::uint64_t>(bytes);
    const std::string_view sign = bytes < 0 ? "-" : "";
    if (magnitude < 1024) return fmt::format("{}{} B", sign, magnitude);
    constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(magnitude) / 1024.0;
    std::size_t unit = 0;
    // Moved up before printing "1024.0 KiB", which one decimal would round to.
    while (value >= 1023.95 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{}{:.1f} {}", sign, value, kUnits[unit]);
}

}  // namespace cli
