// Registry at scale: Include over a tree of 100,000 files in 1,000 folders
// (50,000 of them images), Images over 100,000 records, and the memory the
// records take; the lookup a change of a result record costs among them. The tree is made once under $VELK_BENCH_TREE (default
// /tmp/velk-bench-tree) and kept for later runs and for comparing with
// `find DIR -type f`.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/task/task_manager.hpp"
#include "app/util/grep_images.hpp"

namespace {

std::string TreeRoot() {
    const char* root = std::getenv("VELK_BENCH_TREE");
    return root != nullptr ? root : "/tmp/velk-bench-tree";
}

// 1,000 folders of 100 files: 25 .png, 25 .JPG, 50 other.
const std::string& Tree() {
    static const std::string root = [] {
        const std::string path = TreeRoot();
        if (std::filesystem::exists(path + "/.complete")) return path;
        std::filesystem::remove_all(path);
        for (int folder = 0; folder < 1000; ++folder) {
            const std::string dir = path + "/album" + std::to_string(folder / 100) + "/roll" + std::to_string(folder);
            std::filesystem::create_directories(dir);
            for (int file = 0; file < 100; ++file) {
                const char* extension = file < 25 ? ".png" : file < 50 ? ".JPG" : file < 75 ? ".txt" : ".xmp";
                std::ofstream(dir + "/IMG_" + std::to_string(file) + extension) << "bytes";
            }
        }
        std::ofstream(path + "/.complete") << "";
        return path;
    }();
    return root;
}

// Bytes the heap hands out now: unlike the resident size, it is not hidden by
// memory an earlier benchmark freed and the allocator kept.
double HeapMiB() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Nothing is compressed here: the worker never starts.
class IgnoredEvents final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport&) override {}
};

IgnoredEvents& NoEvents() {
    static IgnoredEvents events;
    return events;
}

void BM_IncludeTree(benchmark::State& state) {
    const std::string root = Tree();
    std::size_t added = 0;
    // Kept to the end: tearing a registry down is not part of an include.
    std::vector<std::unique_ptr<task::TaskManager>> managers;
    for (auto _ : state) {
        state.PauseTiming();
        managers.push_back(std::make_unique<task::TaskManager>(1, NoEvents(), task::TaskManager::Compressor{},
                                                               task::WorkerStart::Later));
        state.ResumeTiming();
        added = managers.back()->Include({root}).size();
        benchmark::DoNotOptimize(added);
    }
    state.counters["images"] = static_cast<double>(added);
}
BENCHMARK(BM_IncludeTree)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same include with the list kept in a cache: its paths written once,
// before the include returns. Then one image removed at a time, each a
// request of its own, each waiting for its write of the whole list.
void BM_IncludeTreeKeepingTheList(benchmark::State& state) {
    const std::string root = Tree();
    const std::string cacheDir = TreeRoot() + "-cache";
    std::size_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(cacheDir);
        const task::Cache cache(cacheDir);
        auto kept = std::make_unique<task::AddedPaths>(cache);
        auto manager = std::make_unique<task::TaskManager>(1, NoEvents(), task::TaskManager::Compressor{},
                                                           task::WorkerStart::Later, util::WorkThreads::Admission{},
                                                           task::TaskManager::Recaller{}, kept.get());
        state.ResumeTiming();
        added = manager->Include({root}).size();
        benchmark::DoNotOptimize(added);
        state.PauseTiming();
        manager.reset();
        kept.reset();
        state.ResumeTiming();
    }
    state.counters["images"] = static_cast<double>(added);
    state.counters["list bytes"] = static_cast<double>(std::filesystem::file_size(cacheDir + "/added"));
}
BENCHMARK(BM_IncludeTreeKeepingTheList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemoveOneAtATimeKeepingTheList(benchmark::State& state) {
    const std::string cacheDir = TreeRoot() + "-cache";
    std::filesystem::remove_all(cacheDir);
    const task::Cache cache(cacheDir);
    task::AddedPaths kept(cache);
    task::TaskManager manager(1, NoEvents(), {}, task::WorkerStart::Later, {}, {}, &kept);
    const task::ImageList images = manager.Include({Tree()});
    std::size_t next = 0;
    for (auto _ : state) {
        manager.Remove({images[next++ % images.size()]->ID});
    }
}
BENCHMARK(BM_RemoveOneAtATimeKeepingTheList)->Unit(benchmark::kMillisecond)->Iterations(200);

// The folder walk alone, the part of an include that find also does.
void BM_SearchImagesTree(benchmark::State& state) {
    const std::string root = Tree();
    std::size_t found = 0;
    for (auto _ : state) {
        found = util::SearchImages({root}, nullptr).images.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["images"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchImagesTree)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImagesOf100k(benchmark::State& state) {
    const std::string root = Tree();
    task::TaskManager manager(1, NoEvents(), {}, task::WorkerStart::Later);
    const double before = HeapMiB();
    (void)manager.Include({root});
    // A second tree's worth: 100,000 records in all.
    const std::string second = root + "-copy";
    if (!std::filesystem::exists(second + "/.complete")) {
        std::filesystem::remove_all(second);
        std::filesystem::copy(root, second, std::filesystem::copy_options::recursive);
    }
    (void)manager.Include({second});
    const double after = HeapMiB();
    std::size_t count = 0;
    for (auto _ : state) {
        count = manager.Images().size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["records"] = static_cast<double>(count);
    state.counters["heap_MiB_for_records"] = after - before;
    state.counters["rss_MiB_process"] = static_cast<double>(ResidentKiB()) / 1024.0;
}
BENCHMARK(BM_ImagesOf100k)->Unit(benchmark::kMillisecond);

// What a record written or removed by another velk costs the registry before
// any file is looked at: finding the images it concerns among 100,000, by
// the result's hash (none compressed here) and by the path the record names.
void BM_ImagesConcernedAmong100k(benchmark::State& state) {
    const std::string root = Tree();
    task::TaskManager manager(1, NoEvents(), {}, task::WorkerStart::Later);
    (void)manager.Include({root});
    (void)manager.Include({root + "-copy"});
    const std::vector<std::string> paths{root + "/album4/roll456/IMG_7.png"};
    const std::string hash(32, 'a');
    std::size_t found = 0;
    for (auto _ : state) {
        found = manager.ImagesConcerned(hash, paths).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["records"] = static_cast<double>(manager.Images().size());
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ImagesConcernedAmong100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
