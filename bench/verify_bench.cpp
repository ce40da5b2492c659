// What checking the tools' result costs next to the compression itself: each
// image of $VELK_CORPUS (e.g. made by make-corpus) is compressed on its own
// with the real tools, and the check of its result against its original (the
// backup) is timed again alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/img/compress.hpp"
#include "app/img/format.hpp"
#include "app/img/verify.hpp"
#include "app/task/cache.hpp"
#include "app/task/image_model.hpp"
#include "app/util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration taken) { return std::chrono::duration<double>(taken).count(); }

// Compresses a private copy of each corpus file one after another, then repeats the size reading
// and check on those that ended as Compressed, summing the two wall times apart.
void BM_CheckAgainstCompression(benchmark::State& state) {
    const char* corpus = std::getenv("VELK_CORPUS");
    if (corpus == nullptr || !fs::is_directory(corpus)) {
        state.SkipWithError("set VELK_CORPUS to a folder of PNG and JPEG images");
        return;
    }
    const fs::path work = fs::temp_directory_path() / "velk-verify-bench";
    const img::ToolRunner tools(VELK_TOOLS_DIR);
    const task::Cache cache((work / "cache").string());
    Clock::duration compressing{};
    Clock::duration checking{};
    int checked = 0;
    for (auto _ : state) {
        // The cache lies under work too, so this also drops backups left by an earlier run.
        // copy_file below throws if its target already exists, hence the emptied folder.
        fs::remove_all(work);
        fs::create_directories(work / "images");
        for (const auto& entry : fs::directory_iterator(corpus)) {
            const fs::path copy = work / "images" / entry.path().filename();
            fs::copy_file(entry.path(), copy);
            const auto image = task::NewTaskImage(copy.string(), static_cast<std::int64_t>(fs::file_size(copy)));
            const auto started = Clock::now();
            const auto outcome = image->Compress(cache, tools);
            const bool compressed = outcome.outcome == task::Outcome::Compressed;
            // Added before the outcome is looked at: files that did not end as Compressed still
            // count towards compression time, though they add nothing to checking.
            compressing += Clock::now() - started;
            if (!compressed) continue;
            const util::Fd file = util::OpenFile(copy.c_str(), O_RDONLY);
            // The image's lock is held only while its backup path is read and opened; the
            // descriptor outlives it.
            const util::Fd original = [&image] {
                const util::MutexLock lock(image->Lock());
                return util::OpenFile(image->OriginalImagePath().c_str(), O_RDONLY);
            }();
            const img::ImageFormat format = img::DetectOpenFileFormat(file.Get());
            // Started after both opens and the format detection, so the figure holds just the size
            // reading and the check.
            const auto checkStarted = Clock::now();
            const util::Result<img::ImageSize> size = img::ReadImageSize(original.Get(), format);
            const util::Error error =
                size ? img::VerifyResult(original.Get(), file.Get(), format, *size) : size.Error();
            checking += Clock::now() - checkStarted;
            if (error) state.SkipWithError("a compressed result failed its check");
            ++checked;
        }
    }
    state.counters["compress_s"] = Seconds(compressing);
    state.counters["check_s"] = Seconds(checking);
    state.counters["checked"] = checked;
    // Share of compression time, not of the sum of both: 3 s of checking beside 200 s of
    // compressing gives 1.5.
    state.counters["check_share_pct"] = 100.0 * Seconds(checking) / Seconds(compressing);
    fs::remove_all(work);
}
// One pass over the corpus, so the counters, which add up across iterations, are that pass's
// totals.
BENCHMARK(BM_CheckAgainstCompression)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
