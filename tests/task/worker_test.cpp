// The compression worker: slots, hooks and outcome words.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/task/cache.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/failure.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/no_events.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_names.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using task::TaskImage;
using task::TaskManager;
using testing_support::TempDir;
using testing_support::WriteFile;

// Records hook calls per image, in order.
class HookLog final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<TaskImage>& image) override { Add(image, "start"); }
    // As the events word them.
    void OnCompressEnd(const std::shared_ptr<TaskImage>& image, const task::CompressionReport& report) override {
        if (report.Succeeded()) return Add(image, "success");
        const std::string word = report.outcome == task::Outcome::NotSmaller   ? "COMPRESS_LARGER"
                                 : report.outcome == task::Outcome::FileFailed ? "COMPRESS_FILE_FAILED"
                                                                               : "COMPRESS_FAILED";
        Add(image, "failed " + word + " " + std::string(task::ReasonCode(report.reason)));
    }
    void OnPausedChanged(bool paused) override {
        const std::scoped_lock lock(mutex_);
        pauses_.push_back(paused);
    }
    std::vector<bool> Pauses() {
        const std::scoped_lock lock(mutex_);
        return pauses_;
    }
    // Waits until count images have had their last call.
    bool WaitForEnds(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return ends_ >= count; });
    }
    std::vector<std::string> Calls(const std::string& path) {
        const std::scoped_lock lock(mutex_);
        return calls_[path];
    }

private:
    void Add(const std::shared_ptr<TaskImage>& image, const std::string& call) {
        const std::scoped_lock lock(mutex_);
        calls_[image->Path].push_back(call);
        if (call != "start") ++ends_;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> calls_;
    std::size_t ends_ = 0;
    std::vector<bool> pauses_;
};

// A compressor that blocks until released and counts how many run at once.
class Gate {
public:
    task::CompressionReport Pass(TaskImage&) {
        std::unique_lock lock(mutex_);
        ++running_;
        peak_ = std::max(peak_, running_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_ > 0 || open_; });
        if (!open_) --released_;
        --running_;
        ++done_;
        changed_.notify_all();
        return task::FailedBecause(task::FailureReason::ToolFailed, util::Error("exit status 1"));
    }
    bool WaitForRunning(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return running_ >= count; });
    }
    void Release(int count) {
        const std::scoped_lock lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }
    // Lets every compression through from now on.
    void Open() {
        const std::scoped_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WaitForDone(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done_ >= count; });
    }
    int Running() {
        const std::scoped_lock lock(mutex_);
        return running_;
    }
    int Peak() {
        const std::scoped_lock lock(mutex_);
        return peak_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0, peak_ = 0, released_ = 0, done_ = 0;
    bool open_ = false;
};

// Opens the gate when the test leaves, however it leaves: the manager's end
// waits for the compressions that the gate holds.
struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
};

std::vector<std::string> MakeFiles(const TempDir& dir, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(dir / ("img" + std::to_string(100 + i) + ".png"));
        WriteFile(paths.back(), "x");
    }
    return paths;
}

std::vector<task::ImageState> StatesOf(const task::ImageList& images) {
    std::vector<task::ImageState> states;
    for (const auto& image : images) states.push_back(image->State());
    return states;
}

// A manager whose workers end 20 ms after their last image: once none is
// left, nothing more starts until an image is queued or the queue resumes.
std::unique_ptr<TaskManager> GatedManager(Gate& gate, HookLog& hooks) {
    return std::make_unique<TaskManager>(
        1, hooks, [&gate](TaskImage& image) { return gate.Pass(image); }, task::WorkerStart::Now,
        util::WorkThreads::Admission{}, TaskManager::Recaller{}, nullptr, nullptr, 20ms);
}

TEST(Worker, RunsOneCompressionMoreThanThereAreSlots) {
    for (const int slots : {1, 3}) {
        SCOPED_TRACE(slots);
        const TempDir dir;
        Gate gate;
        HookLog hooks;
        {
            TaskManager manager(static_cast<std::size_t>(slots), hooks,
                                [&gate](TaskImage& image) { return gate.Pass(image); });
            const OpenAtEnd open{gate};
            (void)manager.Include({dir.Path().string()});
            (void)MakeFiles(dir, slots + 2);
            (void)manager.Include({dir.Path().string()});
            ASSERT_TRUE(gate.WaitForRunning(slots + 1));
            // No worker is made for the last image: it waits in the queue
            // for one of those at work.
            EXPECT_EQ(manager.Workers(), static_cast<std::size_t>(slots + 1));
            EXPECT_EQ(manager.WaitingQueue().Length(), 1u);
            EXPECT_EQ(gate.Running(), slots + 1);
            gate.Release(1);
            ASSERT_TRUE(gate.WaitForDone(1));
            // The freed slot goes to the image that waited, which the worker
            // took from the queue before it started it.
            ASSERT_TRUE(gate.WaitForRunning(slots + 1));
            EXPECT_EQ(manager.WaitingQueue().Length(), 0u);
            gate.Release(slots + 1);
            ASSERT_TRUE(hooks.WaitForEnds(static_cast<std::size_t>(slots + 2)));
        }
        EXPECT_EQ(gate.Peak(), slots + 1);
    }
}

TEST(Worker, ReportsEveryOutcomeWithItsWordAfterOneStart) {
    const TempDir images, cache;
    const task::Cache layout(cache.Path().string());
    testing_support::FakeTools tools;
    const testing_support::PaddedImage jpeg = testing_support::PaddedJpeg(100);
    tools.AddShrinking(jpeg.valid);
    // Files named for the outcome they should get; the compressor decides.
    for (const char* name : {"fails.png", "larger.png", "ok.jpg", "twice.jpg", "restored.jpg", "unsupported.png"}) {
        WriteFile(images / name, name == std::string("unsupported.png") ? "GIF89a..." : jpeg.bytes);
    }
    HookLog hooks;
    const testing_support::LogCapture log;
    {
        const auto compress = [&](TaskImage& image) { return image.Compress(layout, tools.Runner()); };
        TaskManager manager(2, hooks, [&](TaskImage& image) -> task::CompressionReport {
            const std::string name = std::filesystem::path(image.Path).filename();
            if (name == "fails.png") {
                return task::FailedBecause(task::FailureReason::ToolFailed, util::Error("exit status 25"));
            }
            if (name == "larger.png") return {task::Outcome::NotSmaller, task::FailureReason::NotSmaller};
            if (name == "twice.jpg") {
                if (auto first = compress(image); first.outcome == task::Outcome::Failed) return first;
                return compress(image);
            }
            if (name == "restored.jpg") {
                // Restored between the compression and the status query.
                if (auto first = compress(image); first.outcome == task::Outcome::Failed) return first;
                (void)image.Restore();
                return {task::Outcome::Compressed};
            }
            return compress(image);
        });
        (void)manager.Include({images.Path().string()});
        ASSERT_TRUE(hooks.WaitForEnds(6));
    }
    const struct {
        std::string name, outcome;
    } cases[] = {
        {"fails.png", "failed COMPRESS_FAILED tool-failed"},
        {"larger.png", "failed COMPRESS_LARGER not-smaller"},
        // Compressed already: it stays so, and says so as a success.
        {"ok.jpg", "success"},
        {"twice.jpg", "success"},
        {"restored.jpg", "failed COMPRESS_FILE_FAILED missing"},
        {"unsupported.png", "failed COMPRESS_FAILED not-an-image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hooks.Calls(images / c.name), (std::vector<std::string>{"start", c.outcome}));
        EXPECT_EQ(log.Count("compress ... " + (images / c.name)), 1);
    }
    EXPECT_EQ(log.Count("compress >>> " + (images / "ok.jpg") + " " + std::to_string(jpeg.valid)), 1);
    EXPECT_EQ(log.Count("compress !!! " + (images / "fails.png") + " exit status 25"), 1);
    EXPECT_EQ(log.Count("compress === " + (images / "twice.jpg") + " already compressed"), 1);
    EXPECT_EQ(log.Count("compress !!! " + (images / "unsupported.png") + " not supported format: gif"), 1);
    EXPECT_EQ(log.Count("|  TaskImage \u25b6 compress"), 12);
}

TEST(Worker, ReportsAnImageRemovedWhileItIsCompressed) {
    const TempDir dir;
    Gate gate;
    HookLog hooks;
    {
        TaskManager manager(1, hooks, [&gate](TaskImage& image) { return gate.Pass(image); });
        const OpenAtEnd open{gate};
        const auto paths = MakeFiles(dir, 1);
        (void)manager.Include(paths);
        ASSERT_TRUE(gate.WaitForRunning(1));
        manager.Remove(paths);
        EXPECT_TRUE(manager.Images().empty());
        gate.Release(1);
        ASSERT_TRUE(hooks.WaitForEnds(1));
        EXPECT_EQ(hooks.Calls(paths[0]), (std::vector<std::string>{"start", "failed COMPRESS_FAILED tool-failed"}));
    }
}

// Paused with two compressions running and two images waiting: the two end,
// their workers go without taking the others, which stay waiting until the
// compressions resume.
TEST(Worker, PauseLetsTheRunningEndAndStartsNoneUntilResumed) {
    const TempDir dir;
    Gate gate;
    HookLog hooks;
    {
        const auto manager = GatedManager(gate, hooks);
        const OpenAtEnd open{gate};
        const task::ImageList images = manager->Include(MakeFiles(dir, 4));
        ASSERT_TRUE(gate.WaitForRunning(2));
        EXPECT_TRUE(manager->Pause());
        EXPECT_FALSE(manager->Pause());
        EXPECT_TRUE(manager->Paused());
        gate.Release(2);
        ASSERT_TRUE(hooks.WaitForEnds(2));
        ASSERT_TRUE(testing_support::WaitUntil([&] { return manager->Workers() == 0; }, 10s));
        EXPECT_EQ(gate.Running(), 0);
        EXPECT_EQ(manager->WaitingQueue().Length(), 2u);
        EXPECT_TRUE(hooks.Calls(images[2]->Path).empty());
        EXPECT_TRUE(hooks.Calls(images[3]->Path).empty());
        EXPECT_EQ(StatesOf({images[2], images[3]}),
                  (std::vector<task::ImageState>{task::ImageState::Waiting, task::ImageState::Waiting}));

        EXPECT_TRUE(manager->Resume());
        EXPECT_FALSE(manager->Resume());
        ASSERT_TRUE(gate.WaitForRunning(2));
        gate.Open();
        ASSERT_TRUE(hooks.WaitForEnds(4));
        EXPECT_EQ(hooks.Pauses(), (std::vector<bool>{true, false}));
    }
    EXPECT_EQ(gate.Peak(), 2);
}

// The images of an include while paused are listed and queued, and no
// worker is made for them until the compressions resume.
TEST(Worker, AnIncludeWhilePausedQueuesItsImagesAndStartsNone) {
    const TempDir dir;
    Gate gate;
    HookLog hooks;
    {
        const auto manager = GatedManager(gate, hooks);
        const OpenAtEnd open{gate};
        ASSERT_TRUE(manager->Pause());
        const task::ImageList images = manager->Include(MakeFiles(dir, 3));
        ASSERT_EQ(images.size(), 3u);
        // Workers are made on the queuing thread: none by now is none at all.
        EXPECT_EQ(manager->Workers(), 0u);
        EXPECT_EQ(manager->WaitingQueue().Length(), 3u);
        EXPECT_EQ(StatesOf(manager->Images()), std::vector<task::ImageState>(3, task::ImageState::Waiting));
        manager->Compress({images[0]->ID});
        EXPECT_EQ(manager->Workers(), 0u);

        ASSERT_TRUE(manager->Resume());
        ASSERT_TRUE(gate.WaitForRunning(2));
        gate.Open();
        ASSERT_TRUE(hooks.WaitForEnds(3));
    }
}

// Stop takes the waiting images off the queue: the running compressions
// end, the others stay in the list, idle, never started, and compress when
// asked again.
TEST(Worker, StopTakesTheWaitingOffTheQueueAndLeavesThemIdleToCompressAgain) {
    const TempDir dir;
    Gate gate;
    HookLog hooks;
    {
        const auto manager = GatedManager(gate, hooks);
        const OpenAtEnd open{gate};
        const task::ImageList images = manager->Include(MakeFiles(dir, 5));
        ASSERT_TRUE(gate.WaitForRunning(2));
        const task::ImageList stopped = manager->StopWaiting();
        EXPECT_EQ(stopped, (task::ImageList{images[2], images[3], images[4]}));
        EXPECT_EQ(manager->WaitingQueue().Length(), 0u);
        EXPECT_EQ(manager->Images().size(), 5u);
        EXPECT_EQ(StatesOf(stopped), std::vector<task::ImageState>(3, task::ImageState::Idle));
        EXPECT_TRUE(manager->StopWaiting().empty());
        gate.Release(2);
        ASSERT_TRUE(hooks.WaitForEnds(2));
        ASSERT_TRUE(testing_support::WaitUntil([&] { return manager->Workers() == 0; }, 10s));
        for (const auto& image : stopped) EXPECT_TRUE(hooks.Calls(image->Path).empty()) << image->Path;
        EXPECT_EQ(StatesOf(stopped), std::vector<task::ImageState>(3, task::ImageState::Idle));

        manager->Compress({images[2]->ID, images[4]->ID});
        gate.Open();
        ASSERT_TRUE(hooks.WaitForEnds(4));
        EXPECT_EQ(hooks.Calls(images[4]->Path),
                  (std::vector<std::string>{"start", "failed COMPRESS_FAILED tool-failed"}));
        EXPECT_TRUE(hooks.Calls(images[3]->Path).empty());
        EXPECT_EQ(images[3]->State(), task::ImageState::Idle);
    }
}

TEST(Worker, CountsTheBatchFromItsFirstQueuedImageToItsLastEnd) {
    const TempDir first;
    const TempDir second;
    Gate gate;
    HookLog hooks;
    {
        const auto manager = GatedManager(gate, hooks);
        const OpenAtEnd open{gate};
        task::ImageQueue& queue = manager->WaitingQueue();
        EXPECT_EQ(queue.Batch(), (task::BatchCount{0, 0}));
        manager->Include(MakeFiles(first, 3));
        ASSERT_TRUE(gate.WaitForRunning(2));
        manager->Include(MakeFiles(second, 2));
        EXPECT_EQ(queue.Batch(), (task::BatchCount{0, 5}));

        // Counted by the time its end is told.
        gate.Release(1);
        ASSERT_TRUE(hooks.WaitForEnds(1));
        EXPECT_EQ(queue.Batch(), (task::BatchCount{1, 5}));

        ASSERT_TRUE(gate.WaitForRunning(2));
        const task::ImageList stopped = manager->StopWaiting();
        ASSERT_EQ(stopped.size(), 2u);
        EXPECT_EQ(queue.Batch(), (task::BatchCount{1, 3}));

        gate.Open();
        ASSERT_TRUE(hooks.WaitForEnds(3));
        EXPECT_EQ(queue.Batch(), (task::BatchCount{3, 3}));

        // Nothing left of that batch: the next image begins another.
        manager->Compress({stopped[0]->ID});
        EXPECT_EQ(queue.Batch().total, 1u);
        ASSERT_TRUE(hooks.WaitForEnds(4));
        EXPECT_EQ(queue.Batch(), (task::BatchCount{1, 1}));
    }
}

TEST(Worker, CompressesOnItsOwnWorkersNotOnAThreadEach) {
    const TempDir dir;
    HookLog hooks;
    // How many threads ever ran a compression: a new thread has its own
    // fresh copy of the flag, even when the system gives it a used number.
    std::atomic<int> threads{0};
    constexpr int kImages = 12;
    {
        TaskManager manager(1, hooks, [&threads](TaskImage&) -> task::CompressionReport {
            thread_local bool counted = false;
            if (!std::exchange(counted, true)) ++threads;
            return {task::Outcome::NotSmaller, task::FailureReason::NotSmaller};
        });
        (void)manager.Include(MakeFiles(dir, kImages));
        ASSERT_TRUE(hooks.WaitForEnds(kImages));
    }
    EXPECT_GE(threads.load(), 1);
    EXPECT_LE(threads.load(), 2);
}

TEST(Worker, AWorkerThatCannotBeMadeLeavesTheOthersToCompress) {
    const TempDir dir;
    Gate gate;
    HookLog hooks;
    std::atomic<int> asked{0};
    {
        // One slot: two workers wanted, one for each image; the system has
        // no thread to give for the second.
        TaskManager manager(
            1, hooks, [&gate](TaskImage& image) { return gate.Pass(image); }, task::WorkerStart::Now,
            [&asked] { return asked++ == 0; });
        const OpenAtEnd open{gate};
        const auto paths = MakeFiles(dir, 2);
        (void)manager.Include(paths);
        ASSERT_TRUE(gate.WaitForRunning(1));
        // The one worker has its image; the other waits for it.
        EXPECT_EQ(manager.WaitingQueue().Length(), 1u);
        gate.Release(2);
        ASSERT_TRUE(hooks.WaitForEnds(2));
        EXPECT_EQ(gate.Peak(), 1);
        for (const auto& path : paths) {
            EXPECT_EQ(hooks.Calls(path), (std::vector<std::string>{"start", "failed COMPRESS_FAILED tool-failed"}));
        }
    }
    EXPECT_EQ(asked.load(), 2);
}

// With no worker and none to be made, nothing would ever take the images:
// they end at once, and a Compress asked for later tries again.
TEST(Worker, ImagesNoWorkerCanTakeEndAsNoThreadAndCompressWhenAskedAgain) {
    const TempDir dir;
    HookLog hooks;
    std::atomic<bool> threadsToGive{false};
    std::atomic<int> compressed{0};
    const auto paths = MakeFiles(dir, 2);
    {
        TaskManager manager(
            1, hooks,
            [&compressed](TaskImage&) -> task::CompressionReport {
                ++compressed;
                return {task::Outcome::NotSmaller, task::FailureReason::NotSmaller};
            },
            task::WorkerStart::Now, [&threadsToGive] { return threadsToGive.load(); });
        (void)manager.Include(paths);
        ASSERT_TRUE(hooks.WaitForEnds(2));
        EXPECT_EQ(manager.WaitingQueue().Length(), 0u);
        EXPECT_EQ(manager.GetImage(paths[0])->State(), task::ImageState::Failed);
        EXPECT_EQ(manager.GetImage(paths[0])->LastFailure(), task::FailureReason::NoThread);
        EXPECT_EQ(compressed.load(), 0);

        threadsToGive = true;
        manager.Compress(paths);
        ASSERT_TRUE(hooks.WaitForEnds(4));
    }
    EXPECT_EQ(compressed.load(), 2);
    for (const auto& path : paths) {
        EXPECT_EQ(hooks.Calls(path), (std::vector<std::string>{"start", "failed COMPRESS_FAILED no-thread", "start",
                                                               "failed COMPRESS_LARGER not-smaller"}));
    }
}

// Workers that have nothing to do go, and come back with the next image,
// never more than slots + 1 of them.
TEST(Worker, WorkersEndWhenIdleAndAreMadeAgainForTheNextImage) {
    const TempDir first, second;
    Gate gate;
    HookLog hooks;
    const auto workers = [] { return testing_support::ThreadsNamed("velk-compress"); };
    {
        TaskManager manager(
            1, hooks, [&gate](TaskImage& image) { return gate.Pass(image); }, task::WorkerStart::Now, {}, {}, nullptr,
            nullptr, 20ms);
        const OpenAtEnd open{gate};
        (void)manager.Include(MakeFiles(first, 3));
        ASSERT_TRUE(gate.WaitForRunning(2));
        EXPECT_EQ(manager.Workers(), 2u);
        EXPECT_EQ(workers(), 2);
        EXPECT_EQ(manager.WaitingQueue().Length(), 1u);
        gate.Release(3);
        ASSERT_TRUE(hooks.WaitForEnds(3));
        ASSERT_TRUE(testing_support::WaitUntil([&] { return workers() == 0; }, 10s)) << workers() << " workers left";

        (void)manager.Include(MakeFiles(second, 1));
        ASSERT_TRUE(gate.WaitForRunning(1));
        EXPECT_EQ(workers(), 1);
        gate.Release(1);
        ASSERT_TRUE(hooks.WaitForEnds(4));
        ASSERT_TRUE(testing_support::WaitUntil([&] { return workers() == 0; }, 10s)) << workers() << " workers left";
    }
    EXPECT_EQ(gate.Peak(), 2);
}

// Images queued one by one while workers keep ending (an idle time of 1 ms):
// each is compressed, none waits for good for a worker that is leaving, and
// never more than slots + 1 run at once.
TEST(Worker, ImagesQueuedWhileWorkersEndAreAllCompressedWithinTheCap) {
    const TempDir dir;
    HookLog hooks;
    std::mutex mutex;
    int running = 0, peak = 0;
    constexpr int kImages = 300;
    const auto paths = MakeFiles(dir, kImages);
    {
        TaskManager manager(
            2, hooks,
            [&](TaskImage&) -> task::CompressionReport {
                {
                    const std::scoped_lock lock(mutex);
                    peak = std::max(peak, ++running);
                }
                std::this_thread::yield();
                const std::scoped_lock lock(mutex);
                --running;
                return {task::Outcome::NotSmaller, task::FailureReason::NotSmaller};
            },
            task::WorkerStart::Now, {}, {}, nullptr, nullptr, 1ms);
        for (std::size_t i = 0; i < paths.size(); i += 4) {
            (void)manager.Include({paths.begin() + static_cast<std::ptrdiff_t>(i),
                                   paths.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, paths.size()))});
        }
        ASSERT_TRUE(hooks.WaitForEnds(kImages));
    }
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 3);
}

TEST(Worker, CompressionsNobodyListensToStillRunAndAreLogged) {
    const TempDir dir;
    const testing_support::LogCapture log;
    std::atomic<int> compressed{0};
    {
        TaskManager manager(1, testing_support::NoEvents(), [&compressed](TaskImage&) -> task::CompressionReport {
            ++compressed;
            return {task::Outcome::NotSmaller, task::FailureReason::NotSmaller};
        });
        (void)manager.Include(MakeFiles(dir, 3));
        ASSERT_TRUE(log.WaitForCount("compress !!!", 3));
    }
    EXPECT_EQ(compressed.load(), 3);
    EXPECT_EQ(log.Count("compress !!!"), 3);
}

}  // namespace
