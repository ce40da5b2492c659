#pragma once
// The one line a run shows on a terminal while it works, redrawn in place:
// a bar, the images done of all, the bytes saved so far and the time left as
// the rate so far promises it. Pure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

struct Progress {
    int done = 0;
    int total = 0;
    std::optional<std::int64_t> saved;         // none for a restore
    std::optional<std::chrono::seconds> left;  // none until there is a rate
};

// At most width - 1 characters (the last column would make a terminal wrap),
// no line feed: "[#####-----]  3/10 images  saved 1.2 MiB  about 1m05s left".
// The bar shrinks, then goes, when the width is short.
std::string ProgressLine(const Progress& progress, std::size_t width);

// The time the rest takes at the rate so far: elapsed for doneBytes, so
// elapsed * (totalBytes - doneBytes) / doneBytes. None before anything is done.
std::optional<std::chrono::seconds> TimeLeft(std::chrono::milliseconds elapsed, std::int64_t doneBytes,
                                             std::int64_t totalBytes);

// "0s", "59s", "1m05s", "2h03m".
std::string DurationText(std::chrono::seconds duration);

}  // namespace cli
