#pragma once
// Shows a one-shot run to whoever reads its standard output: on a terminal
// one progress line redrawn in place, elsewhere (a pipe, a file) a line per
// finished image; then the summary table. It keeps the run's Tally. Used from
// the command's main thread only; its writes may block on the reader. The
// progress line's count is the look's alone, whatever ends come with it, so
// that it never reads less than nothing.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/outcome_board.hpp"
#include "app/cli/tally.hpp"
#include "app/cli/terminal_line.hpp"

namespace cli {

class ReportDisplay {
public:
    enum class Style { ProgressLine, ImageLines };

    // fd: borrowed, open for the display's life.
    ReportDisplay(int fd, Style style, Mode mode);

    void NoteMissingPath() { ++tally_.missingPaths; }
    // The search ended without an image: the report says so before the summary.
    void NoteNothingFound() { nothingFound_ = true; }
    // What the originals kept in the cache take, for the summary.
    void NoteOriginalsKept(std::int64_t bytes) { tally_.originalsKept = bytes; }
    // Counts what ended and shows where the run stands.
    void Update(const std::vector<Finished>& finished, const RunLook& look, std::chrono::milliseconds elapsed);
    // Ends the progress line where it stands, for good, so that what others
    // write to the terminal next (the records of a stop, the summary) starts
    // on a line of its own.
    void LeaveLine();
    // The last look at the run, then the summary.
    void End(const RunLook& look);

    const Tally& Counts() const { return tally_; }
    // The progress line, for what else writes to the terminal (the log); none
    // for image lines.
    const std::shared_ptr<TerminalLine>& Line() const { return line_; }

private:
    void write(std::string_view text) const;
    void draw(const RunLook& look, std::chrono::milliseconds elapsed);

    const int fd_;
    const Style style_;
    const Mode mode_;
    Tally tally_;
    bool nothingFound_ = false;
    std::shared_ptr<TerminalLine> line_;  // for the progress line only
};

}  // namespace cli
