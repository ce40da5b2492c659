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

#include "app/img/compress.hpp"
#include "app/task/cache.hpp"
#include "app/task/task_manager.hpp"

namespace {

namespace fs = std::filesystem;

// Counts the outcomes and lets the benchmark wait for the last.
class Outcomes final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport& report) override {
        ended(report.Succeeded());
    }
    void WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ends_ == count; });
    }
    std::size_t Succeeded() {
        const std::scoped_lock lock(mutex_);
        return succeeded_;
    }

private:
    void ended(bool success) {
        const std::scoped_lock lock(mutex_);
        ++ends_;
        succeeded_ += success ? 1 : 0;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ends_ = 0;
    std::size_t succeeded_ = 0;
};

void BM_CompressCorpus(benchmark::State& state) {
    const char* corpus = std::getenv("VELK_CORPUS");
    if (corpus == nullptr || !fs::is_directory(corpus)) {
        state.SkipWithError("set VELK_CORPUS to a folder of PNG and JPEG images");
        return;
    }
    const fs::path work = fs::temp_directory_path() / "velk-throughput";
    const img::ToolRunner tools(VELK_TOOLS_DIR);
    const task::Cache cache((work / "cache").string());
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    std::size_t images = 0;
    std::size_t succeeded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work);
        fs::create_directories(work / "images");
        fs::copy(corpus, work / "images", fs::copy_options::recursive);
        Outcomes outcomes;
        state.ResumeTiming();
        {
            task::TaskManager manager(processors, outcomes, task::CompressWith(cache, tools));
            images = manager.Include({(work / "images").string()}).size();
            outcomes.WaitFor(images);
        }
        succeeded = outcomes.Succeeded();
    }
    state.counters["images"] = static_cast<double>(images);
    state.counters["smaller"] = static_cast<double>(succeeded);
    fs::remove_all(work);
}
BENCHMARK(BM_CompressCorpus)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
