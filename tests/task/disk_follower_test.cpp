// The service's registry following what another engine on the same cache (the
// command's, here in this process) does to its images: a restore there makes
// the image an original again, a compression there makes it compressed. Runs
// the watcher's thread, the manager's lock and the images' locks together.
#include "app/task/disk_follower.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/task/added_paths.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/no_events.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace disk_follower {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Counts what it hears, each kind under one lock, and lets a test wait for a count.
class Counts final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    // A report that did not succeed goes to failed_, which no test waits for, so a compression
    // that fails shows as CompressedReaches running out of time.
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport& report) override {
        bump(report.Succeeded() ? compressed_ : failed_);
    }
    // Adds the number of images in the list, not one for the call: a single event naming two
    // images raises the count by 2.
    void OnImagesChanged(const task::ImageList& images) override { bump(changed_, static_cast<int>(images.size())); }

    // Counts run from the listener's construction and are not reset by a wait, so a second event
    // is awaited as 2, not as another 1.
    bool CompressedReaches(int count) { return reaches(compressed_, count); }
    bool ChangedReaches(int count) { return reaches(changed_, count); }

private:
    // The counter is one of the members below, passed by reference so that it changes under the
    // lock its waiters read it with.
    void bump(int& counter, int by = 1) {
        const std::scoped_lock lock(mutex_);
        counter += by;
        heard_.notify_all();
    }
    // An event that came before the call is not lost: the condition is checked first, and a count
    // already reached returns at once. The counter is taken by reference because the condition
    // must read it afresh at each wake-up. False means 30 seconds passed without the count.
    bool reaches(const int& counter, int count) {
        std::unique_lock lock(mutex_);
        return heard_.wait_for(lock, 30s, [&] { return counter >= count; });
    }

    std::mutex mutex_;
    std::condition_variable heard_;
    int compressed_ = 0;
    int failed_ = 0;
    int changed_ = 0;
};

// One image in a folder, and a registry over the cache, as the service has
// them, with the follower watching its records; remembered: where the list's
// paths are kept, if anywhere.
struct Followed {
    // The order of these members matters. They are destroyed from the last to the first, so the
    // follower goes before the registry it was started on, and the registry before the listener,
    // the remembered paths and the layout it was given by reference or pointer.
    testing_support::TempDir images;
    testing_support::TempDir cache;
    testing_support::PaddedImage sample = testing_support::PaddedJpeg(400);
    testing_support::FakeTools tools;
    task::Cache layout{cache.Path().string()};
    std::string path = images / "photo.jpg";
    Counts service;
    // Null unless the fixture is made with Remember::List; the registry is then handed a null
    // pointer.
    std::unique_ptr<task::AddedPaths> remembered;
    std::unique_ptr<task::TaskManager> registry;
    std::unique_ptr<task::DiskFollower> follower;

    enum class Remember { List, Nothing };
    explicit Followed(Remember remember = Remember::Nothing) {
        // The tool and the image must be there before the registry, whose worker starts at once.
        // The tool keeps the first sample.valid bytes, so the compressed file can be foretold
        // exactly.
        tools.AddShrinking(sample.valid);
        WriteFile(path, sample.bytes);
        // Made before the registry, which takes the raw pointer in its constructor.
        if (remember == Remember::List) remembered = std::make_unique<task::AddedPaths>(layout);
        registry = std::make_unique<task::TaskManager>(1, service, task::CompressWith(layout, tools.Runner()),
                                                       task::WorkerStart::Now, util::WorkThreads::Admission{},
                                                       task::RecallFrom(layout), remembered.get(), &layout);
        // On failure follower stays null and the expectation below records why; each test then
        // ends at its own check of follower.
        auto started = task::DiskFollower::Start(*registry, layout);
        if (started) follower = std::move(*started);
        EXPECT_TRUE(started) << started.Error().Text();
    }
    // Stops the watching while the registry is still whole. A test may have stopped and reset the
    // follower itself, hence the check.
    ~Followed() {
        if (follower) follower->Stop();
    }
};

TEST(DiskFollower, ARestoreAndACompressionByAnotherEngineOnTheCacheShow) {
    Followed f;
    ASSERT_TRUE(f.follower);
    const std::string& path = f.path;
    const testing_support::PaddedImage& sample = f.sample;
    testing_support::FakeTools& tools = f.tools;
    const task::Cache& layout = f.layout;
    Counts& service = f.service;
    task::TaskManager& registry = *f.registry;
    const task::ImageList listed = registry.Include({path});
    ASSERT_EQ(listed.size(), 1u);
    const std::shared_ptr<task::TaskImage> image = listed[0];
    // The other engine may start only after this: until the compression has ended there is no
    // result for it to restore.
    ASSERT_TRUE(service.CompressedReaches(1));
    ASSERT_TRUE(image->IsCompressed());

    {
        // Restored by another engine, as "velk compress -restore" does.
        task::TaskManager command(1, testing_support::NoEvents(), task::CompressWith(layout, tools.Runner()),
                                  task::WorkerStart::Later, {}, task::RecallFrom(layout), nullptr, &layout);
        // This manager has a list of its own, so the path is included again; it knows the file for
        // a compressed one from the shared cache's records.
        ASSERT_EQ(command.Include({path}).size(), 1u);
        const auto outcomes = command.Restore(util::TextList{path});
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_FALSE(outcomes[0].refusal) << outcomes[0].refusal.Text();
    }
    ASSERT_EQ(ReadFile(path), sample.bytes);
    // The file is already back when the other engine's Restore returns, but the registry hears of
    // it on another thread, so the image's state is read only after this wait.
    ASSERT_TRUE(service.ChangedReaches(1));
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->State(), task::ImageState::Idle);
    EXPECT_EQ(image->OriginalSize.load(), static_cast<std::int64_t>(sample.bytes.size()));

    {
        // Compressed by another engine, as "velk compress" does.
        Counts other;
        // Has its own listener, so that this compression's end is awaited apart from the
        // service's, and starts its worker now because here the tools have to run.
        task::TaskManager command(1, other, task::CompressWith(layout, tools.Runner()), task::WorkerStart::Now, {},
                                  task::RecallFrom(layout), nullptr, &layout);
        ASSERT_EQ(command.Include({path}).size(), 1u);
        ASSERT_TRUE(other.CompressedReaches(1));
    }
    ASSERT_EQ(ReadFile(path), sample.bytes.substr(0, static_cast<std::size_t>(sample.valid)));
    // Two in all: one for the restore above and one for this compression.
    ASSERT_TRUE(service.ChangedReaches(2));
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize.load(), sample.valid);
    EXPECT_EQ(image->State(), task::ImageState::Compressed);
    // And the registry's own restore puts the original back.
    const auto outcomes = registry.Restore(util::TextList{image->ID});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].refusal) << outcomes[0].refusal.Text();
    EXPECT_EQ(ReadFile(path), sample.bytes);
}

TEST(DiskFollower, AnImageKeptCompressedElsewhereHasItsOriginalLetGo) {
    Followed f;
    ASSERT_TRUE(f.follower);
    const std::string& path = f.path;
    const testing_support::PaddedImage& sample = f.sample;
    const task::Cache& layout = f.layout;
    Counts& service = f.service;
    task::TaskManager& registry = *f.registry;
    const task::ImageList listed = registry.Include({path});
    ASSERT_EQ(listed.size(), 1u);
    const std::shared_ptr<task::TaskImage> image = listed[0];
    ASSERT_TRUE(service.CompressedReaches(1));
    // The starting point, without which the same check after the other engine's work would prove
    // nothing.
    ASSERT_FALSE(image->OriginalLetGo());
    {
        // As "velk forget" does: the file stays as it is, only its record changes.
        task::TaskManager command(1, testing_support::NoEvents(), {}, task::WorkerStart::Later, {},
                                  task::RecallFrom(layout));
        // The ID comes from the command's own record of the file, not from the service's image,
        // which is a separate record with another ID.
        const auto outcomes = command.KeepCompressed(util::TextList{command.Include({path}).at(0)->ID});
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_FALSE(outcomes[0].refusal) << outcomes[0].refusal.Text();
    }
    ASSERT_TRUE(service.ChangedReaches(1));
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_TRUE(image->OriginalLetGo());
    // The registry now refuses the restore it could have made before, and the next check shows
    // that the refusal left the compressed bytes alone.
    EXPECT_EQ(registry.Restore(util::TextList{image->ID}).at(0).refusal.Text(), task::kOriginalLetGo);
    EXPECT_EQ(ReadFile(path), sample.bytes.substr(0, static_cast<std::size_t>(sample.valid)));
}

TEST(DiskFollower, AnImageRestoredElsewhereComesBackAfterARestartAsItIs) {
    Followed f(Followed::Remember::List);
    ASSERT_TRUE(f.follower);
    const std::string& path = f.path;
    const task::Cache& layout = f.layout;
    Counts& service = f.service;
    task::TaskManager& registry = *f.registry;
    task::AddedPaths& remembered = *f.remembered;
    ASSERT_EQ(registry.Include({path}).size(), 1u);
    ASSERT_TRUE(service.CompressedReaches(1));
    ASSERT_FALSE(remembered.Restored(path));
    {
        task::TaskManager command(1, testing_support::NoEvents(), {}, task::WorkerStart::Later, {},
                                  task::RecallFrom(layout));
        ASSERT_EQ(command.Include({path}).size(), 1u);
        ASSERT_FALSE(command.Restore(util::TextList{path}).at(0).refusal);
    }
    ASSERT_TRUE(service.ChangedReaches(1));
    // The follower is ended before the list is read and written out, so it makes no further change
    // between the two; the reset keeps the fixture's destructor from stopping it again.
    f.follower->Stop();
    f.follower.reset();
    EXPECT_TRUE(remembered.Restored(path));
    // Flush returns an error, so false is success. It has to come before the next line, where a
    // second AddedPaths on the same cache stands for the restarted service and can know only what
    // was written there.
    ASSERT_FALSE(remembered.Flush());
    EXPECT_TRUE(task::AddedPaths(layout).Restored(path));
}

}  // namespace disk_follower
