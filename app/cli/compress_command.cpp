#include "app/cli/compress_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/cli/command_line.hpp"
#include "app/cli/outcome_board.hpp"
#include "app/cli/report_display.hpp"
#include "app/img/compress.hpp"
#include "app/task/cache.hpp"
#include "app/task/cache_upkeep.hpp"
#include "app/task/content_store.hpp"
#include "app/task/engine.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/error.hpp"
#include "app/util/failure.hpp"
#include "app/util/log.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/text.hpp"

namespace cli {
namespace {

// How often the report is brought up to date: often enough to look live,
// seldom enough that redrawing costs nothing.
constexpr std::chrono::milliseconds kLookEvery{100};

void Complain(std::string_view text) {
    std::fputs(fmt::format("velk: {}\n", util::EscapeControls(text)).c_str(), stderr);
}

// The paths as the service would be given them (absolute, clean), those that
// cannot be examined told on the error console and left out.
std::vector<std::string> ExistingRoots(const std::vector<std::string>& paths, ReportDisplay& display) {
    std::vector<std::string> roots;
    for (const std::string& path : paths) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (ec) {
            Complain(fmt::format("{}: {}", path, util::LowerFirstLetter(ec.message())));
            display.NoteMissingPath();
            continue;
        }
        const std::string root = util::CleanSlashPath(absolute.string());
        struct stat status {};
        if (::lstat(root.c_str(), &status) != 0) {
            Complain(fmt::format("{}: {}", path, util::SystemMessage(errno)));
            display.NoteMissingPath();
            continue;
        }
        roots.push_back(root);
    }
    return roots;
}

bool Holds(std::string_view root, std::string_view path) {
    if (root == "/") return true;
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// A root that exists and holds no image is no failure, but worth a word:
// the path may not be the one that was meant.
void TellEmptyRoots(const std::vector<std::string>& roots, const task::ImageList& images) {
    for (const std::string& root : roots) {
        const bool any =
            std::any_of(images.begin(), images.end(), [&root](const auto& image) { return Holds(root, image->Path); });
        if (!any) Complain(fmt::format("{}: no PNG or JPEG images", root));
    }
}

Finished RestoreOne(task::TaskImage& image, task::Released& released) {
    if (!image.IsCompressed()) {
        return Finished{image.Path, Outcome::NothingToRestore, image.OriginalSize, image.OriginalSize, {}};
    }
    const std::int64_t compressedSize = image.CompressedSize.load();
    // Kept compressed by the user's own choice: nothing went wrong.
    if (image.OriginalLetGo()) {
        return Finished{image.Path, Outcome::NothingToRestore, compressedSize, compressedSize,
                        std::string{task::kOriginalLetGo}};
    }
    if (util::Error error = image.Restore(&released)) {
        return Finished{image.Path, Outcome::Failed, compressedSize, compressedSize, error.Text()};
    }
    return Finished{image.Path, Outcome::Restored, compressedSize, image.OriginalSize, {}};
}

// Restores the images one by one on a thread of its own, so that the main
// thread stays free for the report and the stop signals; a stop is taken
// between two images, each of which is restored whole or not at all. The
// originals restored go at the end, after one look at the records, before
// the last image is reported.
std::jthread StartRestoring(const task::ImageList& images, OutcomeBoard& board) {
    return std::jthread([&images, &board](const std::stop_token& stop) {
        util::RunOrDie([&images, &board, &stop] {
            task::Released released;
            for (std::size_t i = 0; i < images.size(); ++i) {
                if (stop.stop_requested()) break;
                Finished finished = RestoreOne(*images[i], released);
                if (i + 1 == images.size()) (void)task::LetGo(released);
                board.Restored(*images[i], std::move(finished));
            }
            if (stop.stop_requested()) (void)task::LetGo(released);
        });
    });
}

// How often a stop signal is looked for while the folders are walked, which
// is also how late the walk's end may be seen.
constexpr std::chrono::milliseconds kLookDuringWalk{10};

struct Included {
    task::ImageList images;
    // What the walk had to pass by (an unreadable folder, say).
    std::vector<util::WalkProblem> skipped;
    std::optional<int> stopSignal;
    // False when a stop came before the walk had ended; nothing was included.
    bool searchEnded = true;
};

// The images under the roots, included in the manager. A walk of a big tree
// takes minutes: it runs on a thread of its own while this one waits for a
// stop signal, which ends the walk at its next entry.
Included IncludeUnlessStopped(task::TaskManager& manager, const std::vector<std::string>& roots,
                              util::StopSignals& signals) {
    Included included;
    if (roots.empty()) return included;
    std::atomic<bool> walked{false};
    std::jthread walk([&manager, &roots, &included, &walked](const std::stop_token& stop) {
        util::RunOrDie([&] { included.images = manager.Include(roots, stop, &included.skipped); });
        // An include stopped after its walk has ended keeps what it found.
        included.searchEnded = !included.images.empty() || !stop.stop_requested();
        walked.store(true);
    });
    while (!walked.load()) {
        if (const std::optional<int> signal = signals.WaitFor(kLookDuringWalk)) {
            included.stopSignal = signal;
            walk.request_stop();
            break;
        }
    }
    walk.join();
    return included;
}

// Why a folder or file was passed by, in the system's words.
std::string SkipReason(const util::Error& error) {
    return error.Code() ? util::SystemMessage(error.Code().value()) : error.Text();
}

std::string SignalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace

util::Error ToolsProblem(const img::ToolRunner& tools) {
    if (util::Error problem = tools.FolderProblem()) return problem;
    const std::vector<std::string> missing = tools.MissingTools();
    if (missing.empty()) return util::Error();
    return util::Error(
        fmt::format("the tools folder {} lacks {} — put {} there or give the folder that holds "
                    "them with -binDir",
                    tools.Folder(), fmt::join(missing, ", "), missing.size() == 1 ? "it" : "them"));
}

int RunCompress(const conf::cfg& config, std::span<const std::string> words, std::string_view program,
                util::StopSignals& signals) {
    const auto parsed = ParseCompressWords(words, program);
    if (const auto* help = std::get_if<HelpAsked>(&parsed)) {
        std::fputs(help->text.c_str(), stdout);
        return 0;
    }
    if (const auto* refused = std::get_if<CommandRefused>(&parsed)) {
        std::fputs(refused->message.c_str(), stderr);
        return 2;
    }
    const auto& request = std::get<CompressRequest>(parsed);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };

    ReportDisplay display(
        STDOUT_FILENO, ::isatty(STDOUT_FILENO) ? ReportDisplay::Style::ProgressLine : ReportDisplay::Style::ImageLines,
        request.mode);
    // The log's records (on the error console, the same terminal as a rule)
    // go above the progress line instead of into it.
    if (const std::shared_ptr<TerminalLine>& line = display.Line()) {
        util::ServiceLog().WrapWriter(
            [&line](std::unique_ptr<util::LogWriter> console) { return AroundTheLine(std::move(console), line); });
        line->ClearOnStops();
    }
    // Made as the service makes them, so that the two share backups and
    // records and run as many compressions at once; each part goes before
    // the parts it uses. A restore never compresses: its worker never starts.
    // Every image would fail for want of a tool: one line says why instead.
    if (request.mode == Mode::Compress) {
        if (const util::Error problem = ToolsProblem(img::ToolRunner(config.BinDir))) {
            std::fputs(fmt::format("velk: {}\n", problem.Text()).c_str(), stderr);
            return 1;
        }
    }
    OutcomeBoard board(request.mode);
    task::EngineOptions options;
    options.start = request.mode == Mode::Compress ? task::WorkerStart::Now : task::WorkerStart::Later;
    options.settings = request.Settings();
    task::Engine engine(config.CacheDir, config.BinDir, board, options);
    img::ToolRunner& tools = engine.Tools();
    const task::Cache& cache = engine.Cache();
    task::TaskManager& manager = engine.Manager();

    const std::vector<std::string> roots = ExistingRoots(request.paths, display);
    const Included included = IncludeUnlessStopped(manager, roots, signals);
    const task::ImageList& images = included.images;
    std::optional<int> stopSignal = included.stopSignal;
    // Only a walk that has ended knows that a root holds no image.
    if (included.searchEnded) TellEmptyRoots(roots, images);
    if (included.searchEnded && images.empty()) display.NoteNothingFound();
    // Never silently: the run ends with status 1 when a folder was passed by.
    for (const auto& skipped : included.skipped) {
        Complain(fmt::format("skipped {}: {}", skipped.path, SkipReason(skipped.error)));
    }
    board.Expect(images);
    std::jthread restorer =
        request.mode == Mode::Restore && !stopSignal ? StartRestoring(images, board) : std::jthread();

    // The ends first, then the look, which counts them all (and maybe more).
    const auto update = [&display, &board, &elapsed](const std::vector<Finished>& finished) {
        display.Update(finished, board.Look(), elapsed());
    };
    while (!stopSignal) {
        update(board.TakeFinished());
        if (board.AllDone()) break;
        stopSignal = signals.WaitFor(kLookEvery);
    }
    if (stopSignal) {
        signals.DieOnTheNext();
        display.LeaveLine();
        // The running tools are ended, so each image under way stays as it
        // was; what is queued is never begun.
        board.NoteStopping();
        tools.Stop();
        if (restorer.joinable()) {
            restorer.request_stop();
            restorer.join();
        }
        manager.Stop();
    }
    update(board.TakeFinished());
    update(board.TakeUnfinished());
    display.NoteOriginalsKept(task::OriginalsKept(cache).bytes);
    display.End(board.Look());
    if (stopSignal && !included.searchEnded) {
        Complain(
            fmt::format("stopped by {} during the search for images: no image was touched", SignalName(*stopSignal)));
    } else if (stopSignal) {
        Complain(fmt::format("stopped by {}: {} images not done, left as they were", SignalName(*stopSignal),
                             display.Counts().notDone));
    }
    const int status = ExitStatus(display.Counts(), stopSignal);
    return status == 0 && !included.skipped.empty() ? 1 : status;
}

}  // namespace cli
