#include "app/cli/human_size.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace cli {
namespace {

// magnitude / unit in tenths, half up. Split at the unit so that ten times
// the count never overflows: the remainder is below the unit.
std::uint64_t Tenths(std::uint64_t magnitude, std::uint64_t unit) {
    return magnitude / unit * 10 + ((magnitude % unit) * 10 + unit / 2) / unit;
}

}  // namespace

std::string HumanSize(std::int64_t bytes) {
    // The magnitude as unsigned, so that the most negative count has one too.
    const std::uint64_t magnitude =
        bytes < 0 ? ~static_cast<std::uint64_t>(bytes) + 1 : static_cast<std::uint64_t>(bytes);
    const std::string_view sign = bytes < 0 ? "-" : "";
    if (magnitude < 1000) return fmt::format("{}{} B", sign, magnitude);
    constexpr std::array<std::string_view, 6> kUnits{"kB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unit = 0;
    std::uint64_t size = 1000;
    std::uint64_t tenths = Tenths(magnitude, size);
    while (tenths >= 10000 && unit + 1 < kUnits.size()) {
        size *= 1000;
        ++unit;
        tenths = Tenths(magnitude, size);
    }
    return fmt::format("{}{}.{} {}", sign, tenths / 10, tenths % 10, kUnits[unit]);
}

}  // namespace cli
