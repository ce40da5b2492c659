// The folder picker's counts over a large tree: a listing of 10 folders that
// hold 100,000 images between them, which is a home folder to the picker. The
// counts stop at their budget (10,000 images or 200 ms a listing), so the
// time is that of finding 10,000 images, not of the tree. The tree is made
// once under $VELK_BROWSE_BENCH_TREE (default /tmp/velk-browse-bench-tree).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/web/browse_count.hpp"

namespace {

// 10 folders of 10 rolls of 1,000 images each.
const std::string& Tree() {
    static const std::string root = [] {
        const char* given = std::getenv("VELK_BROWSE_BENCH_TREE");
        const std::string path = given != nullptr ? given : "/tmp/velk-browse-bench-tree";
        if (std::filesystem::exists(path + "/.complete")) return path;
        std::filesystem::remove_all(path);
        for (int roll = 0; roll < 100; ++roll) {
            const std::string dir = path + "/album" + std::to_string(roll / 10) + "/roll" + std::to_string(roll);
            std::filesystem::create_directories(dir);
            for (int file = 0; file < 1000; ++file) std::ofstream(dir + "/IMG_" + std::to_string(file) + ".png") << "x";
        }
        std::ofstream(path + "/.complete") << "";
        return path;
    }();
    return root;
}

void BM_CountsOfAListingOverALargeTree(benchmark::State& state) {
    const std::string root = Tree();
    std::int64_t counted = 0;
    int cut = 0;
    for (auto _ : state) {
        web::ImageCounter counter(web::CountBudget{});
        counted = 0;
        cut = 0;
        for (int album = 0; album < 10; ++album) {
            const web::ImagesUnder under = counter.Count(root + "/album" + std::to_string(album));
            counted += under.images;
            cut += under.more ? 1 : 0;
        }
        benchmark::DoNotOptimize(counted);
    }
    state.counters["images"] = static_cast<double>(counted);
    state.counters["cut"] = cut;
}
BENCHMARK(BM_CountsOfAListingOverALargeTree)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
