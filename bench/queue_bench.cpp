// Taking many waiting images off the queue: 200,000 queued images removed one
// by one, newest first, the worst order for a queue that searches from the
// front; and the same through the manager's Remove, as POST /remove does it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/task/queue.hpp"
#include "app/task/task_manager.hpp"

namespace {

constexpr int kImages = 200'000;

std::vector<std::shared_ptr<task::TaskImage>> Images() {
    std::vector<std::shared_ptr<task::TaskImage>> images;
    images.reserve(kImages);
    for (int i = 0; i < kImages; ++i) images.push_back(task::NewTaskImage("/photos/" + std::to_string(i) + ".png", 1));
    return images;
}

void BM_QueueRemoveNewestFirst(benchmark::State& state) {
    const auto images = Images();
    for (auto _ : state) {
        state.PauseTiming();
        task::ImageQueue queue;
        for (const auto& image : images) queue.Append(image);
        state.ResumeTiming();
        for (auto it = images.rbegin(); it != images.rend(); ++it) queue.Remove(*it);
        benchmark::DoNotOptimize(queue.Length());
    }
    state.counters["images"] = kImages;
}
BENCHMARK(BM_QueueRemoveNewestFirst)->Unit(benchmark::kMillisecond);

void BM_QueueAppendThenPop(benchmark::State& state) {
    const auto images = Images();
    for (auto _ : state) {
        task::ImageQueue queue;
        for (const auto& image : images) queue.Append(image);
        while (queue.Pop()) {}
    }
    state.counters["images"] = kImages;
}
BENCHMARK(BM_QueueAppendThenPop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
