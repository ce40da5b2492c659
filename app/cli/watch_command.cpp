#include "app/cli/watch_command.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/cli/command_line.hpp"
#include "app/cli/compress_command.hpp"
#include "app/cli/watch_report.hpp"
#include "app/img/compress.hpp"
#include "app/task/engine.hpp"
#include "app/util/error.hpp"
#include "app/util/failure.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/text.hpp"
#include "app/watch/folder_watcher.hpp"

namespace cli {
namespace {

void TellWatchProblem(std::string_view text) {
    std::fputs(fmt::format("velk: {}\n", util::EscapeControls(text)).c_str(), stderr);
}

// The paths as the watcher is given them: absolute and clean; the bytes of
// each name as they are.
std::optional<std::vector<std::string>> AbsolutePaths(const std::vector<std::string>& paths) {
    std::vector<std::string> absolute;
    for (const std::string& path : paths) {
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(path, ec);
        if (ec) {
            TellWatchProblem(fmt::format("{}: {}", path, util::LowerFirstLetter(ec.message())));
            return std::nullopt;
        }
        absolute.push_back(util::CleanSlashPath(full.string()));
    }
    return absolute;
}

// How often a stop signal is looked for while the folders are walked.
constexpr std::chrono::milliseconds kLookWhileWalking{10};

}  // namespace

int RunWatch(const conf::cfg& config, std::span<const std::string> words, std::string_view program,
             util::StopSignals& signals) {
    const auto parsed = ParseWatchWords(words, program);
    if (const auto* help = std::get_if<HelpAsked>(&parsed)) {
        std::fputs(help->text.c_str(), stdout);
        return 0;
    }
    if (const auto* refused = std::get_if<CommandRefused>(&parsed)) {
        std::fputs(refused->message.c_str(), stderr);
        return 2;
    }
    const auto& request = std::get<WatchRequest>(parsed);
    const std::optional<std::vector<std::string>> paths = AbsolutePaths(request.paths);
    if (!paths) return 2;
    // Every image would fail for want of a tool: one line says why instead.
    if (const util::Error problem = ToolsProblem(img::ToolRunner(config.BinDir))) {
        TellWatchProblem(problem.Text());
        return 1;
    }

    // Made as the service makes them, so that the two share backups and
    // records; each part goes before the parts it uses.
    WatchReport report(STDOUT_FILENO);
    task::EngineOptions options;
    options.settings = request.Settings();
    task::Engine engine(config.CacheDir, config.BinDir, report, options);
    img::ToolRunner& tools = engine.Tools();
    task::TaskManager& manager = engine.Manager();
    watch::WatcherOptions watcherOptions;
    watcherOptions.settle = request.settle.value_or(config.Settle);
    watch::FolderWatcher watcher(manager, engine.Cache(), nullptr, report, watcherOptions);
    if (const util::Error problem = watcher.Start()) {
        TellWatchProblem(fmt::format("cannot watch: {}", problem.Text()));
        return 1;
    }

    // The walk of a big tree takes minutes: it runs on a thread of its own,
    // so that a stop signal ends the compressions at once; the walk itself
    // runs to its end.
    std::optional<int> stopSignal;
    watch::FolderWatcher::Watched watched;
    {
        std::atomic<bool> walked{false};
        std::jthread walk([&watcher, &paths, &watched, &walked] {
            util::RunOrDie([&] { watched = watcher.Watch(*paths); });
            walked.store(true);
        });
        while (!walked.load() && !stopSignal) stopSignal = signals.WaitFor(kLookWhileWalking);
        if (stopSignal) {
            signals.DieOnTheNext();
            report.NoteStopping();
            tools.Stop();
        }
    }
    if (watched.refused) {
        for (const watch::WatchAnswer& answer : watched.answers) {
            if (answer.refusal) TellWatchProblem(answer.refusal.Text());
        }
        tools.Stop();
        watcher.Stop();
        manager.Stop();
        return 2;
    }
    report.Watched(*paths, watched.answers);
    for (const auto& problem : watched.problems) {
        TellWatchProblem(fmt::format(
            "skipped {}: {}", problem.path,
            problem.error.Code() ? util::SystemMessage(problem.error.Code().value()) : problem.error.Text()));
    }

    if (!stopSignal) {
        (void)signals.Wait();
        signals.DieOnTheNext();
        report.NoteStopping();
    }
    // The running tools are ended first, so that each image under way stays
    // as it was; then nothing new is taken, and what is queued is never begun.
    tools.Stop();
    watcher.Stop();
    manager.Stop();
    report.Stop();
    return 0;
}

}  // namespace cli
