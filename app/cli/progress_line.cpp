/*
 * Builds the status line of a run and the time figures in it. The counts, with the saving and the
 * time left where they are set, are worded first; the bar then gets the columns that remain, or is
 * dropped. Nothing is kept between calls.
 */
#include "app/cli/progress_line.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/cli/human_size.hpp"

namespace cli {
namespace {

// Wider helps no one read it.
constexpr std::size_t kLongestBar = 30;
// Narrower tells too little to be worth its columns.
constexpr std::size_t kShortestBar = 8;

// Rounds down, so the bar fills only when done reaches total: 29 of 30 over 10 places gives 290 /
// 30 = 9. Without a positive total it is full.
std::string Bar(int done, int total, std::size_t inside) {
    const std::size_t filled =
        total <= 0 ? inside
                   : static_cast<std::size_t>(static_cast<std::int64_t>(inside) * std::clamp(done, 0, total) / total);
    return "[" + std::string(filled, '#') + std::string(inside - filled, '-') + "]";
}

}  // namespace

std::string ProgressLine(const Progress& progress, std::size_t width) {
    std::string text = fmt::format("{}/{} images", progress.done, progress.total);
    if (progress.saved) text += fmt::format("  saved {}", HumanSize(*progress.saved));
    if (progress.left) text += fmt::format("  about {} left", DurationText(*progress.left));
    const std::size_t room = width > 0 ? width - 1 : 0;
    // The bar, its brackets and the two spaces after it.
    if (room >= text.size() + kShortestBar + 4) {
        // The check above leaves at least 8, so this cannot wrap: width 40 with 20 characters of
        // text gives 39 - 20 - 4 = 15.
        const std::size_t inside = std::min(kLongestBar, room - text.size() - 4);
        return Bar(progress.done, progress.total, inside) + "  " + text;
    }
    if (text.size() > room) text.resize(room);
    return text;
}

std::optional<std::chrono::seconds> TimeLeft(std::chrono::milliseconds elapsed, std::int64_t doneBytes,
                                             std::int64_t totalBytes) {
    if (doneBytes <= 0 || elapsed.count() < 0) return std::nullopt;
    const std::int64_t rest = std::max<std::int64_t>(0, totalBytes - doneBytes);
    // 2000 ms for 3 of 10 bytes gives 4666.7, returned as 5 s.
    const double millis =
        static_cast<double>(elapsed.count()) * static_cast<double>(rest) / static_cast<double>(doneBytes);
    // Rounded up: "0s left" while something is left would read as done.
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(millis / 1000.0)));
}

std::string DurationText(std::chrono::seconds duration) {
    const std::int64_t seconds = std::max<std::int64_t>(0, duration.count());
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
    // 3725 s leaves 125 past the hour, shown as "1h02m".
    return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

}  // namespace cli
