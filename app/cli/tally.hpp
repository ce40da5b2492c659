#pragma once
// How each image of a one-shot run ended, and the counts the summary and the
// exit status are made from. Plain values, no locks: one thread keeps a Tally.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/task/compression_report.hpp"
#include "app/task/failure_reason.hpp"

namespace cli {

// What the run does to the images under its paths.
enum class Mode { Compress, Restore };

// How an image of the run ended, in the engine's one vocabulary: the board
// takes a compression that lost its file (FileFailed) as Failed.
using Outcome = task::Outcome;

// "compressed", "already compressed", "not smaller", "failed", "not done",
// "restored", "nothing to restore".
std::string_view OutcomeName(Outcome outcome);

struct Finished {
    std::string path;
    Outcome outcome = Outcome::Failed;
    // The file's size before and after: for a compression the original's size
    // (kept in the backup when an earlier run compressed it) and the size now;
    // for a restore the size before the run and after it.
    std::int64_t before = 0;
    std::int64_t after = 0;
    // Why it failed: what went wrong in words where that tells more (a
    // tool's exit status, a restore's refusal), and the compression's reason.
    std::string reason = {};
    task::FailureReason failure = task::FailureReason::None;
};

struct Tally {
    int images = 0;
    int compressed = 0;  // AlreadyCompressed included
    int alreadyCompressed = 0;
    int notSmaller = 0;
    int failed = 0;
    int notDone = 0;
    int restored = 0;
    int nothingToRestore = 0;
    // Paths given that do not exist or cannot be examined.
    int missingPaths = 0;
    std::int64_t bytesBefore = 0;
    std::int64_t bytesAfter = 0;
    // What the originals kept in the cache take after the run, when known.
    std::optional<std::int64_t> originalsKept;

    void Add(const Finished& image);
};

// 128 + the signal when a signal stopped the run; else 1 when an image
// failed, was not done or a path was missing; else 0.
int ExitStatus(const Tally& tally, std::optional<int> stopSignal);

}  // namespace cli
