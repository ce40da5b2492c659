/*
 * Carries out the two one-shot commands on the cache. The cache command prints an inventory, or
 * with -prune converts the folder to the current layout and then prunes it. The forget command
 * resolves its paths, gathers their images through an engine whose worker is not started, marks
 * each as kept, and then lets the originals go in one step. Both read all their words before they
 * open the cache, so bad usage changes nothing there.
 */
#include "app/cli/cache_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "app/cli/command_line.hpp"
#include "app/cli/human_size.hpp"
#include "app/cli/report_text.hpp"
#include "app/task/cache_conversion.hpp"
#include "app/task/cache_upkeep.hpp"
#include "app/task/content_store.hpp"
#include "app/task/engine.hpp"
#include "app/task/keep_job.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/fd.hpp"
#include "app/util/slash_path.hpp"
#include "app/util/text.hpp"

namespace cli {
namespace {

// A temporary in a folder whose writers take no lock is left alone for this
// long: it may be a thumbnail or a verdict being written.
constexpr std::chrono::hours kStaleAfter{1};

void TellError(std::string_view text) {
    std::fputs(fmt::format("velk: {}\n", util::EscapeControls(text)).c_str(), stderr);
}

// A failed write is ignored and does not alter the exit status.
void SayOnOutput(std::string_view text) { (void)util::WriteAll(STDOUT_FILENO, text); }

// The compressions a forget never runs.
class Unheard final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport&) override {}
};

}  // namespace

// The words are read in order, and the first help flag or unexpected word ends the command.
int RunCache(const conf::cfg& config, std::span<const std::string> words, std::string_view program) {
    bool prune = false;
    for (const std::string& word : words) {
        if (word == "-prune" || word == "--prune") {
            prune = true;
        } else if (word == "-h" || word == "-help" || word == "--help") {
            SayOnOutput(CommandUsage("cache", program));
            return 0;
        } else {
            std::fputs(
                fmt::format("cache: unexpected \"{}\"\n{}", util::EscapeControls(word), CommandUsage("cache", program))
                    .c_str(),
                stderr);
            return 2;
        }
    }
    const task::Cache cache(config.CacheDir);
    const task::ContentStore store(cache);
    if (!prune) {
        // Returns before the conversion below, so asking for the inventory does not convert an
        // older layout.
        SayOnOutput(fmt::format("{}\n", util::EscapeControls(config.CacheDir)) +
                    InventoryTable(task::TakeInventory(cache)));
        return 0;
    }
    // Brought to the current layout first: a backup of the earlier layout is
    // an original no record would name yet.
    (void)task::ConvertOldCache(store);
    const util::Result<task::PruneReport> report = task::Prune(store, kStaleAfter);
    if (!report) {
        TellError(report.Error().Text());
        return 1;
    }
    SayOnOutput(PruneText(*report));
    // Damaged records make the status 1 even though Prune returned a report, which has been
    // printed by then.
    if (report->damagedRecords > 0) {
        TellError(fmt::format("{} result records cannot be read: no original was removed", report->damagedRecords));
        return 1;
    }
    return 0;
}

// A path that cannot be found, or an image that fails, sets the status to 1 while the rest are
// still handled.
int RunForget(const conf::cfg& config, std::span<const std::string> words, std::string_view program) {
    std::vector<std::string> paths;
    bool flagsEnded = false;
    for (const std::string& word : words) {
        // Only the first "--" ends the flags; a second one is taken as a path, and so is a lone
        // "-".
        if (!flagsEnded && word == "--") {
            flagsEnded = true;
        } else if (!flagsEnded && word.size() > 1 && word.front() == '-') {
            if (word == "-h" || word == "-help" || word == "--help") {
                SayOnOutput(CommandUsage("forget", program));
                return 0;
            }
            std::fputs(fmt::format("forget: flag provided but not defined: {}\n{}", util::EscapeControls(word),
                                   CommandUsage("forget", program))
                           .c_str(),
                       stderr);
            return 2;
        } else {
            paths.push_back(word);
        }
    }
    if (paths.empty()) {
        std::fputs(fmt::format("forget: no path given\n{}", CommandUsage("forget", program)).c_str(), stderr);
        return 2;
    }
    int status = 0;
    std::vector<std::string> roots;
    for (const std::string& path : paths) {
        std::error_code ec;
        const std::string root = util::CleanSlashPath(std::filesystem::absolute(path, ec).string());
        struct stat there {};
        // ec is tested first, so lstat is not called when the path could not be made absolute.
        // lstat does not follow a final symbolic link, so a dangling link still counts as present.
        if (ec || ::lstat(root.c_str(), &there) != 0) {
            TellError(
                fmt::format("{}: {}", path, ec ? util::LowerFirstLetter(ec.message()) : util::SystemMessage(errno)));
            status = 1;
            continue;
        }
        roots.push_back(root);
    }
    // Declared before the engine that is given it as listener, so it is destroyed after the
    // engine.
    Unheard unheard;
    // Never compresses: the worker never starts; its images are recalled by their bytes.
    task::EngineOptions options;
    options.slots = 1;
    options.start = task::WorkerStart::Later;
    options.tools = task::EngineOptions::Tools::Never;
    task::Engine engine(config.CacheDir, config.BinDir, unheard, options);
    task::TaskManager& manager = engine.Manager();
    // When every path was missing, Include is not called; the status is already 1.
    const task::ImageList images = roots.empty() ? task::ImageList{} : manager.Include(roots);
    // Filled by the KeepJob runs of the loop and handed to LetGo once, after the last image.
    task::Released released;
    std::string lines;
    int kept = 0;
    for (const auto& image : images) {
        const std::string path = util::EscapeControls(image->Path);
        // The order of the tests leaves KeepJob only images that are compressed and still have
        // their original. Its Error is true when something went wrong, so the last branch is the
        // success.
        if (!image->IsCompressed()) {
            lines += fmt::format("{}: not compressed, nothing to let go\n", path);
        } else if (image->OriginalLetGo()) {
            lines += fmt::format("{}: already kept compressed\n", path);
        } else if (util::Error error = task::KeepJob(*image).Run(&released)) {
            lines += fmt::format("{}: failed: {}\n", path, util::EscapeControls(error.Text()));
            status = 1;
        } else {
            lines += fmt::format("{}: kept compressed\n", path);
            ++kept;
        }
    }
    // kept counts images while gone lists originals, so the two numbers printed below come from
    // different sources and need not agree.
    const std::vector<task::FileSum> gone = task::LetGo(released);
    std::int64_t freed = 0;
    for (const auto& original : gone) freed += original.size;
    // Said only when at least one path existed; missing paths have had their own message.
    if (images.empty() && !roots.empty()) lines += "no PNG or JPEG images found\n";
    // OriginalsKept is asked after LetGo, so its total is what remains once the originals are
    // gone.
    lines += fmt::format("\nkept compressed  {}\noriginals let go {} ({})\noriginals kept   {}\n", kept, gone.size(),
                         HumanSize(freed), HumanSize(task::OriginalsKept(engine.Cache()).bytes));
    SayOnOutput(lines);
    return status;
}

}  // namespace cli
