// The work pool: threads made when work comes and no thread waits for it, at
// most the cap of them; threads that waited the idle time for work end.
#include "app/util/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/thread_names.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ThreadsNamed;
using testing_support::WaitUntil;

// Work that holds its thread until let go, counting how many run at once.
class Hold {
public:
    std::function<void()> Work(int label) {
        return [this, label] {
            std::unique_lock lock(mutex_);
            started_.push_back(label);
            peak_ = std::max(peak_, ++running_);
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            --running_;
            ++done_;
            changed_.notify_all();
        };
    }
    bool WaitForRunning(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return running_ >= count; });
    }
    bool WaitForDone(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done_ >= count; });
    }
    void Open() {
        const std::scoped_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int Running() {
        const std::scoped_lock lock(mutex_);
        return running_;
    }
    int Peak() {
        const std::scoped_lock lock(mutex_);
        return peak_;
    }
    std::vector<int> Started() {
        const std::scoped_lock lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0, peak_ = 0, done_ = 0;
    bool open_ = false;
    std::vector<int> started_;
};

// Lets the held work go however the test leaves: the pool's end waits for it.
struct OpenAtEnd {
    Hold& hold;
    ~OpenAtEnd() { hold.Open(); }
};

TEST(WorkPool, EndsIdleThreadsAndMakesThemAgainWhenWorkComes) {
    Hold hold;
    util::WorkPool pool(3, "test-idle", 20ms);
    const OpenAtEnd open{hold};
    const auto threads = [] { return ThreadsNamed("test-idle"); };
    // The one made at the start goes too.
    ASSERT_TRUE(WaitUntil([&] { return pool.Threads() == 0 && threads() == 0; }, 10s)) << threads() << " threads left";
    pool.Post(hold.Work(1));
    pool.Post(hold.Work(2));
    ASSERT_TRUE(hold.WaitForRunning(2));
    EXPECT_EQ(threads(), 2);
    hold.Open();
    ASSERT_TRUE(hold.WaitForDone(2));
    ASSERT_TRUE(WaitUntil([&] { return threads() == 0; }, 10s)) << threads() << " threads left";
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkPool, ABurstRunsOnAtMostTheCapAndTheRestWaitsInOrder) {
    Hold hold;
    constexpr int kWork = 10;
    {
        util::WorkPool pool(3, "test-burst", 20ms);
        const OpenAtEnd open{hold};
        for (int i = 0; i < kWork; ++i) pool.Post(hold.Work(i));
        // The threads are made as the work is posted: their number is final
        // once the rest waits in the queue.
        ASSERT_TRUE(WaitUntil([&] { return hold.Running() == 3 && pool.Queued() == kWork - 3; }, 10s))
            << hold.Running() << " running, " << pool.Queued() << " queued";
        EXPECT_EQ(pool.Threads(), 3u);
        EXPECT_EQ(hold.Running(), 3);
        hold.Open();
        ASSERT_TRUE(hold.WaitForDone(kWork));
        ASSERT_TRUE(WaitUntil([] { return ThreadsNamed("test-burst") == 0; }, 10s));
    }
    EXPECT_EQ(hold.Peak(), 3);
    std::vector<int> started = hold.Started();
    ASSERT_EQ(started.size(), static_cast<std::size_t>(kWork));
    // The first three posted ran first; every piece ran once.
    std::sort(started.begin(), started.begin() + 3);
    EXPECT_EQ(std::vector<int>(started.begin(), started.begin() + 3), (std::vector<int>{0, 1, 2}));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A thread that waits for work takes the next piece: no thread more.
TEST(WorkPool, MakesNoThreadWhileOneWaitsForWork) {
    util::WorkPool pool(4, "test-reuse", 30s);
    std::atomic<int> ran{0};
    const auto waitsForWork = [&pool] { return pool.Idle() == 1 && pool.Queued() == 0; };
    ASSERT_TRUE(WaitUntil(waitsForWork, 10s));
    for (int i = 1; i <= 5; ++i) {
        pool.Post([&ran] { ++ran; });
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == i; }, 10s));
        // Back to waiting before the next piece comes.
        ASSERT_TRUE(WaitUntil(waitsForWork, 10s)) << pool.Idle() << " threads wait for work";
    }
    EXPECT_EQ(pool.Threads(), 1u);
    EXPECT_EQ(ThreadsNamed("test-reuse"), 1);
}

TEST(WorkPool, RunsWhatIsQueuedBeforeItGoesAlsoWhatItsOwnWorkPosts) {
    std::atomic<int> ran{0};
    {
        util::WorkPool pool(1, "test-end", 20ms);
        for (int i = 0; i < 5; ++i) {
            pool.Post([&pool, &ran] {
                ++ran;
                pool.Post([&ran] { ++ran; });
            });
        }
    }
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(ThreadsNamed("test-end"), 0);
}

// A system with no thread to give: the pool is not made at all; later, with
// its threads gone, the work is refused rather than kept where nothing
// would run it; while a thread is left, work waits for it.
TEST(WorkPool, WithoutThreadsToGiveFailsRatherThanHoldWorkForNobody) {
    EXPECT_THROW(util::WorkPool(2, "test-none", 20ms, [] { return false; }), std::system_error);

    std::atomic<bool> threadsToGive{true};
    Hold hold;
    util::WorkPool pool(2, "test-none", 20ms, [&threadsToGive] { return threadsToGive.load(); });
    const OpenAtEnd open{hold};
    threadsToGive = false;
    pool.Post(hold.Work(1));
    pool.Post(hold.Work(2));
    // The second piece waits for the one thread there is.
    ASSERT_TRUE(WaitUntil([&] { return hold.Running() == 1 && pool.Queued() == 1; }, 10s))
        << hold.Running() << " running, " << pool.Queued() << " queued";
    EXPECT_EQ(pool.Threads(), 1u);
    EXPECT_EQ(hold.Running(), 1);
    hold.Open();
    ASSERT_TRUE(hold.WaitForDone(2));
    ASSERT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }, 10s));
    std::atomic<bool> ran{false};
    EXPECT_THROW(pool.Post([&ran] { ran = true; }), std::system_error);
    threadsToGive = true;
    pool.Post([&ran] { ran = true; });
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 10s));
}

}  // namespace
