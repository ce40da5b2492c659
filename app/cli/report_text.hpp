#pragma once
// The text a one-shot run writes for a reader: a line per finished image and
// the summary table. Pure: sizes are shown by HumanSize, names escaped so that
// every image takes exactly one line.
#include <string>

#include "app/cli/tally.hpp"
#include "app/task/cache_upkeep.hpp"

namespace cli {

// "/a/b.png: compressed, 1.2 MiB → 800.0 KiB (-35.0%)\n" (a restore without
// the change), or for a failure "/a/c.png: failed: read-only\n", the
// reason's message with the words of the failure after it, if any:
// "/a/d.png: failed: the tools could not make a valid smaller image (exit
// status 3)\n"; nothing to restore is followed by its reason when there is
// one.
std::string ImageLine(const Finished& image);

// One row a count: images, then the outcomes of the mode, the sizes before and
// after and, for a compression, the saving in bytes and percent (with the
// originals kept beside it, when known; for a restore a row of its own). Rows for
// images not done and paths missing appear only when there were some.
std::string SummaryTable(const Tally& tally, Mode mode);

// What "velk cache" prints: a row for each kind of file the cache holds
// (originals kept, result records, verdicts, thumbnails, temporaries), its
// count and size, then the total.
std::string InventoryTable(const task::CacheInventory& inventory);
// What "velk cache -prune" prints: a line for each file removed and why,
// then the counts and the space freed.
std::string PruneText(const task::PruneReport& report);

// The change from before to after in percent of before, one decimal, with
// its sign: "-35.0%", "+2.5%", "0.0%"; "-" when before is not positive.
std::string ChangeText(std::int64_t before, std::int64_t after);

}  // namespace cli
