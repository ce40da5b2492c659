// Throughput of the compression worker with the real tools on a folder of
// real images ($VELK_CORPUS, e.g. made by make-corpus): the time from Include
// until every image has reported its outcome. Compare with
// bench/tools_xargs_baseline.sh, which runs the same tool commands with
// xargs -P on copies.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/cfg/cfg.hpp"
#include "app/task/task_manager.hpp"

namespace {

namespace fs = std::filesystem;

void BM_CompressCorpus(benchmark::State& state) {
    const char* corpus = std::getenv("VELK_CORPUS");
    if (corpus == nullptr || !fs::is_directory(corpus)) {
        state.SkipWithError("set VELK_CORPUS to a folder of PNG and JPEG images");
        return;
    }
    const fs::path work = fs::temp_directory_path() / "velk-throughput";
    conf::Config.BinDir = VELK_TOOLS_DIR;
    conf::Config.CacheDir = (work / "cache").string();
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    std::size_t images = 0;
    std::size_t succeeded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work);
        fs::create_directories(work / "images");
        fs::copy(corpus, work / "images", fs::copy_options::recursive);
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t ends = 0;
        succeeded = 0;
        state.ResumeTiming();
        {
            task::TaskManager manager(processors, task::WorkerStart::Later);
            manager.OnCompressSuccess = [&](const auto&) {
                const std::scoped_lock lock(mutex);
                ++ends;
                ++succeeded;
                ended.notify_all();
            };
            manager.OnCompressFailed = [&](const auto&, const auto&) {
                const std::scoped_lock lock(mutex);
                ++ends;
                ended.notify_all();
            };
            manager.StartWorker();
            images = manager.Include({(work / "images").string()}).size();
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return ends == images; });
        }
    }
    state.counters["images"] = static_cast<double>(images);
    state.counters["smaller"] = static_cast<double>(succeeded);
    fs::remove_all(work);
}
BENCHMARK(BM_CompressCorpus)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
