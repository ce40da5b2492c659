#include "app/cli/report_display.hpp"

#include <sys/ioctl.h>

#include <string>
#include <utility>

#include "app/cli/progress_line.hpp"
#include "app/cli/report_text.hpp"
#include "app/util/fd.hpp"

namespace cli {
namespace {

// What a terminal that does not tell its width is taken to have.
constexpr std::size_t kUsualWidth = 80;

std::size_t TerminalWidth(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUsualWidth;
    return size.ws_col;
}

}  // namespace

void ReportDisplay::write(std::string_view text) const {
    // A reader that went away costs it the report, not the run.
    (void)util::WriteAll(fd_, text);
}

void ReportDisplay::Update(const std::vector<Finished>& finished, const RunLook& look,
                           std::chrono::milliseconds elapsed) {
    std::string lines;
    for (const Finished& image : finished) {
        tally_.Add(image);
        if (style_ == Style::ImageLines) lines += ImageLine(image);
    }
    if (style_ == Style::ImageLines) {
        if (!lines.empty()) write(lines);
        return;
    }
    draw(look, elapsed);
}

void ReportDisplay::draw(const RunLook& look, std::chrono::milliseconds elapsed) {
    if (look.total == 0) return;
    Progress progress;
    // An image the stop left undone has ended, but is not done.
    progress.done = look.done - tally_.notDone;
    progress.total = look.total;
    if (mode_ == Mode::Compress) progress.saved = tally_.bytesBefore - tally_.bytesAfter;
    if (look.done < look.total) progress.left = TimeLeft(elapsed, look.workDone, look.workTotal);
    // Back to the line's start and the rest of the old line cleared: a
    // shorter line leaves nothing of a longer one behind.
    std::string line = ProgressLine(progress, TerminalWidth(fd_));
    if (line == drawn_) return;
    write("\r" + line + "\x1b[K");
    drawn_ = std::move(line);
}

void ReportDisplay::LeaveLine() {
    if (drawn_.empty()) return;
    write("\n");
    drawn_.clear();
}

void ReportDisplay::End(const RunLook& look) {
    std::string text;
    if (style_ == Style::ProgressLine) {
        draw(look, {});
        if (!drawn_.empty()) text += "\n";
    } else if (tally_.images > 0) {
        text += "\n";
    }
    // A table of noughts alone would leave the reader to work that out.
    if (nothingFound_) text += "no PNG or JPEG images found\n\n";
    text += SummaryTable(tally_, mode_);
    write(text);
}

}  // namespace cli
