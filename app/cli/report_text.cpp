/*
 * Words the results of a run and of cache upkeep, and returns the text for the caller to write.
 * ImageLine turns one Finished into a line, with the sizes from SizesText and, through it, the
 * percentage from ChangeText. The tables list label and value pairs in printing order and leave
 * the alignment to Rows. Paths and the reasons given with an image pass through EscapeControls on
 * their way into a line.
 */
#include "app/cli/report_text.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cli/human_size.hpp"
#include "app/task/cache_upkeep.hpp"
#include "app/util/text.hpp"

namespace cli {
namespace {

// Equal sizes get no percentage, while a change too small to show still gets "(0.0%)".
std::string SizesText(const Finished& image) {
    std::string text = fmt::format("{} \u2192 {}", HumanSize(image.before), HumanSize(image.after));
    // A restore's growth in percent tells nothing the compression's did not.
    if (image.before != image.after && image.outcome != Outcome::Restored) {
        text += fmt::format(" ({})", ChangeText(image.before, image.after));
    }
    return text;
}

// The first pass finds the longest label, the second pads the others to it: beside "not smaller",
// "failed" gets five spaces, then the two between the columns. Values come last and are not
// measured, so a multi-byte arrow in one shifts nothing. Labels are views: their text must outlive
// the call.
std::string Rows(const std::vector<std::pair<std::string_view, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string table;
    for (const auto& [label, value] : rows) table += fmt::format("{:<{}}  {}\n", label, width, value);
    return table;
}

}  // namespace

std::string ChangeText(std::int64_t before, std::int64_t after) {
    if (before <= 0) return "-";
    // 1000 to 1025 gives 2.5; 10000 to 9996 gives -0.04, which the check below turns into "0.0%".
    const double percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(before);
    // A change too small for one decimal reads as none rather than as "-0.0%".
    if (fmt::format("{:.1f}", std::abs(percent)) == "0.0") return "0.0%";
    return fmt::format("{:+.1f}%", percent);
}

std::string ImageLine(const Finished& image) {
    const std::string path = util::EscapeControls(image.path);
    switch (image.outcome) {
        case Outcome::Failed:
        case Outcome::FileFailed: {
            // The message for the failure comes first, with the image's own words in parentheses
            // after it; without a message those words stand alone. Escaping waits until both are
            // joined, so that it covers the whole.
            std::string why(task::ReasonMessage(image.failure));
            if (why.empty()) {
                why = image.reason;
            } else if (!image.reason.empty()) {
                why += fmt::format(" ({})", image.reason);
            }
            return fmt::format("{}: failed: {}\n", path, util::EscapeControls(why));
        }
        // A reason, where there is one, takes the place of the sizes.
        case Outcome::NotDone:
        case Outcome::NothingToRestore:
            if (!image.reason.empty()) {
                return fmt::format("{}: {}: {}\n", path, OutcomeName(image.outcome),
                                   util::EscapeControls(image.reason));
            }
            return fmt::format("{}: {}\n", path, OutcomeName(image.outcome));
        // These go on to the line with sizes. With no default label, a compiler can warn about an
        // outcome that has no case.
        case Outcome::Compressed:
        case Outcome::AlreadyCompressed:
        case Outcome::NotSmaller:
        case Outcome::Restored: break;
    }
    return fmt::format("{}: {}, {}\n", path, OutcomeName(image.outcome), SizesText(image));
}

std::string SummaryTable(const Tally& tally, Mode mode) {
    std::vector<std::pair<std::string_view, std::string>> rows;
    rows.emplace_back("images", std::to_string(tally.images));
    if (mode == Mode::Compress) {
        // The count includes the images compressed earlier: 5 with 2 of those reads "5 (2 already
        // compressed)", not 7.
        std::string compressed = std::to_string(tally.compressed);
        if (tally.alreadyCompressed > 0) compressed += fmt::format(" ({} already compressed)", tally.alreadyCompressed);
        rows.emplace_back("compressed", std::move(compressed));
        rows.emplace_back("not smaller", std::to_string(tally.notSmaller));
    } else {
        rows.emplace_back("restored", std::to_string(tally.restored));
        rows.emplace_back("nothing to restore", std::to_string(tally.nothingToRestore));
    }
    rows.emplace_back("failed", std::to_string(tally.failed));
    if (tally.notDone > 0) rows.emplace_back("not done", std::to_string(tally.notDone));
    if (tally.missingPaths > 0) rows.emplace_back("paths missing", std::to_string(tally.missingPaths));
    rows.emplace_back("size", fmt::format("{} \u2192 {}", HumanSize(tally.bytesBefore), HumanSize(tally.bytesAfter)));
    if (mode == Mode::Compress) {
        const std::int64_t saved = tally.bytesBefore - tally.bytesAfter;
        // Positive when the files shrank, the opposite sign to ChangeText: 1000 to 650 gives 35.0%
        // here and -35.0% there. With no bytes before, "-" avoids a division by zero.
        const std::string percent =
            tally.bytesBefore > 0
                ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(saved) / static_cast<double>(tally.bytesBefore))
                : std::string("-");
        std::string savedText = fmt::format("{} ({})", HumanSize(saved), percent);
        // Beside the saving, so that it reads as what the saving costs in the cache.
        if (tally.originalsKept) savedText += fmt::format("; originals kept: {}", HumanSize(*tally.originalsKept));
        rows.emplace_back("saved", std::move(savedText));
    } else if (tally.originalsKept) {
        rows.emplace_back("originals kept", HumanSize(*tally.originalsKept));
    }
    return Rows(rows);
}

}  // namespace cli

namespace cli {
namespace {

// Only exactly 1 takes the singular; 0 reads "0 files".
std::string CountText(const task::FileCount& count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}, {}", count.files, count.files == 1 ? one : many, HumanSize(count.bytes));
}

}  // namespace

std::string InventoryTable(const task::CacheInventory& inventory) {
    // A new kind of file needs a term here as well as a row below, or the total falls short.
    const std::int64_t total = inventory.originals.bytes + inventory.results.bytes + inventory.verdicts.bytes +
                               inventory.thumbnails.bytes + inventory.temporaries.bytes;
    return Rows({
        {"originals kept", CountText(inventory.originals, "file", "files")},
        {"result records", CountText(inventory.results, "record", "records")},
        {"verdicts", CountText(inventory.verdicts, "record", "records")},
        {"thumbnails", CountText(inventory.thumbnails, "file", "files")},
        {"temporaries", CountText(inventory.temporaries, "file", "files")},
        {"total", HumanSize(total)},
    });
}

std::string PruneText(const task::PruneReport& report) {
    std::string text;
    for (const auto& removed : report.removed) {
        text += fmt::format("removed {}: {}, {}\n", util::EscapeControls(removed.path), removed.why,
                            HumanSize(removed.bytes));
    }
    // Parts the list from the table; with nothing removed, the text starts at the table.
    if (!report.removed.empty()) text += "\n";
    // Summed from the report's three counts, not from the list above, so "freed" agrees with the
    // rows over it.
    const std::int64_t total = report.originals.bytes + report.thumbnails.bytes + report.temporaries.bytes;
    text += Rows({
        {"originals removed", CountText(report.originals, "file", "files")},
        {"thumbnails removed", CountText(report.thumbnails, "file", "files")},
        {"temporaries removed", CountText(report.temporaries, "file", "files")},
        {"freed", HumanSize(total)},
    });
    return text;
}

}  // namespace cli
