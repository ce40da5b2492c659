// The record watcher, woken by another process writing and removing records
// the way velk writes them (a temporary renamed into place), in folders of
// results that exist at its start and that appear later.
#include "app/task/record_watch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/wait.hpp"

namespace record_watch {

using namespace std::chrono_literals;
using task::RecordChange;

const std::string kHash = "0123456789abcdef0123456789abcdef";
const std::string kOtherHash = "fedcba9876543210fedcba9876543210";

// What the watcher told, in order, as "written 123 <hash>".
class Heard {
public:
    void Add(const RecordChange& change) {
        const std::scoped_lock lock(mutex_);
        const char* kind = change.kind == RecordChange::Kind::Written   ? "written"
                           : change.kind == RecordChange::Kind::Removed ? "removed"
                                                                        : "lost";
        lines_.push_back(std::string(kind) + " " + std::to_string(change.size) + " " + change.hash);
        told_.notify_all();
    }
    // Waits until count changes were told; all told, at the end.
    std::vector<std::string> AtLeast(std::size_t count) {
        std::unique_lock lock(mutex_);
        told_.wait_for(lock, 30s, [&] { return lines_.size() >= count; });
        return lines_;
    }
    // Waits until this line was told; false when it is not within the deadline.
    bool Told(const std::string& line) {
        std::unique_lock lock(mutex_);
        return told_.wait_for(lock, 30s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable told_;
    std::vector<std::string> lines_;
};

// Runs script under sh in the cache folder, as another process.
void InAnotherProcess(const testing_support::TempDir& cache, const std::string& script) {
    const testing_support::ToolRun shell =
        testing_support::RunTool({"/bin/sh", "-ec", script}, {.workingDirectory = cache.Path().string(), .bound = 30s});
    ASSERT_EQ(shell.status, 0) << shell.err;
}

std::string WriteRecord(const std::string& folder, const std::string& hash) {
    return "printf '{}' > " + folder + "/" + hash + ".json.0123456789abcdef.tmp && mv " + folder + "/" + hash +
           ".json.0123456789abcdef.tmp " + folder + "/" + hash + ".json\n";
}

TEST(RecordWatcher, WakesOncePerRecordWrittenOrRemovedByAnotherProcess) {
    const testing_support::TempDir cache;
    std::filesystem::create_directories(cache.Path() / "results" / "123");
    Heard heard;
    const task::Cache layout(cache.Path().string());
    auto watcher = task::RecordWatcher::Start(layout, [&heard](const RecordChange& change) { heard.Add(change); });
    ASSERT_TRUE(watcher) << watcher.Error().Text();

    InAnotherProcess(cache, WriteRecord("results/123", kHash) + WriteRecord("results/123", kHash) + "rm results/123/" +
                                kHash + ".json\n" + "touch results/123/notes.txt\n");
    const std::vector<std::string> expected{"written 123 " + kHash, "written 123 " + kHash, "removed 123 " + kHash};
    EXPECT_EQ(heard.AtLeast(3), expected);
    // Nothing more came, not the temporaries nor a file that is not a record:
    // the kernel tells a folder's changes in order, so the next record
    // written is told next.
    InAnotherProcess(cache, WriteRecord("results/123", kOtherHash));
    std::vector<std::string> then = expected;
    then.push_back("written 123 " + kOtherHash);
    EXPECT_EQ(heard.AtLeast(4), then);
}

TEST(RecordWatcher, WatchesFoldersOfResultsMadeAfterItStarted) {
    const testing_support::TempDir cache;
    Heard heard;
    const task::Cache layout(cache.Path().string());
    auto watcher = task::RecordWatcher::Start(layout, [&heard](const RecordChange& change) { heard.Add(change); });
    ASSERT_TRUE(watcher) << watcher.Error().Text();

    // Written as the folder is made, before the watcher may have seen it:
    // the folder is read when it is watched.
    InAnotherProcess(cache, "mkdir -m 700 results/456\n" + WriteRecord("results/456", kHash));
    EXPECT_EQ(heard.AtLeast(1).at(0), "written 456 " + kHash);
    // The folder is watched from then on.
    InAnotherProcess(cache, WriteRecord("results/456", kOtherHash));
    EXPECT_TRUE(heard.Told("written 456 " + kOtherHash));
}

TEST(RecordWatcher, StopsWhileNothingHappens) {
    const testing_support::TempDir cache;
    const task::Cache layout(cache.Path().string());
    auto watcher = task::RecordWatcher::Start(layout, [](const RecordChange&) { ADD_FAILURE() << "nothing changed"; });
    ASSERT_TRUE(watcher) << watcher.Error().Text();
    // Asleep, with nothing to tell.
    ASSERT_TRUE(testing_support::WaitUntil([&watcher] { return (*watcher)->Sleeps() >= 1; }));
    (*watcher)->Stop();
    (*watcher)->Stop();
}

}  // namespace record_watch
