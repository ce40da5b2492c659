#pragma once
// Shows a one-shot run to whoever reads its standard output: on a terminal
// one progress line redrawn in place, elsewhere (a pipe, a file) a line per
// finished image; then the summary table. It keeps the run's Tally. Used from
// the command's main thread only; its writes may block on the reader.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/outcome_board.hpp"
#include "app/cli/tally.hpp"

namespace cli {

class ReportDisplay {
public:
    enum class Style { ProgressLine, ImageLines };

    // fd: borrowed, open for the display's life.
    ReportDisplay(int fd, Style style, Mode mode) : fd_(fd), style_(style), mode_(mode) {}

    void NoteMissingPath() { ++tally_.missingPaths; }
    // The search ended without an image: the report says so before the summary.
    void NoteNothingFound() { nothingFound_ = true; }
    // What the originals kept in the cache take, for the summary.
    void NoteOriginalsKept(std::int64_t bytes) { tally_.originalsKept = bytes; }
    // Counts what ended and shows where the run stands.
    void Update(const std::vector<Finished>& finished, const RunLook& look, std::chrono::milliseconds elapsed);
    // Ends the progress line where it stands, so that what others write to
    // the terminal next (the records of a stop) starts on a line of its own.
    void LeaveLine();
    // The last look at the run, then the summary.
    void End(const RunLook& look);

    const Tally& Counts() const { return tally_; }

private:
    void write(std::string_view text) const;
    void draw(const RunLook& look, std::chrono::milliseconds elapsed);

    const int fd_;
    const Style style_;
    const Mode mode_;
    Tally tally_;
    bool nothingFound_ = false;
    std::string drawn_;  // the progress line on the terminal, if any
};

}  // namespace cli
