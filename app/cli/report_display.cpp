#include "app/cli/report_display.hpp"

#include <sys/ioctl.h>

#include <algorithm>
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

ReportDisplay::ReportDisplay(int fd, Style style, Mode mode)
    : fd_(fd),
      style_(style),
      mode_(mode),
      line_(style == Style::ProgressLine ? std::make_shared<TerminalLine>(fd) : nullptr) {}

void ReportDisplay::write(std::string_view text) const {
    if (line_) {
        line_->Write(text);
        return;
    }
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
    if (look.total == 0 || !line_) return;
    Progress progress;
    // An image the stop left undone has ended, but is not done.
    progress.done = std::clamp(look.done - look.notDone, 0, look.total);
    progress.total = look.total;
    if (mode_ == Mode::Compress) progress.saved = tally_.bytesBefore - tally_.bytesAfter;
    if (look.done < look.total) progress.left = TimeLeft(elapsed, look.workDone, look.workTotal);
    line_->Draw(ProgressLine(progress, TerminalWidth(fd_)));
}

void ReportDisplay::LeaveLine() {
    if (line_) line_->Finish();
}

void ReportDisplay::End(const RunLook& look) {
    std::string text;
    if (line_) {
        draw(look, {});
        line_->Finish();
    } else if (tally_.images > 0) {
        text += "\n";
    }
    // A table of noughts alone would leave the reader to work that out.
    if (nothingFound_) text += "no PNG or JPEG images found\n\n";
    text += SummaryTable(tally_, mode_);
    write(text);
}

}  // namespace cli
