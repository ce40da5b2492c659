// The registry, with its worker held back so that the queue can be inspected.
#include "app/task/task_manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/no_events.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using task::TaskManager;
using task::WorkerStart;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> Paths(const task::ImageList& images) {
    std::vector<std::string> paths;
    for (const auto& image : images) paths.push_back(image->Path);
    return paths;
}

std::vector<std::string> Waiting(TaskManager& manager) {
    std::vector<std::string> paths;
    while (auto image = manager.WaitingQueue().Pop()) paths.push_back(image->Path);
    return paths;
}

struct Folder {
    TempDir dir;
    Folder() {
        for (const char* name : {"b.png", "a.jpg", "C.jpeg", "notes.txt"}) WriteFile(dir / name, std::string(7, 'x'));
    }
};

TEST(Include, RegistersNewImagesOnceInPathOrderAndQueuesThem) {
    Folder folder;
    TaskManager manager(2, testing_support::NoEvents(), {}, WorkerStart::Later);
    const auto added = manager.Include({folder.dir.Path().string()});
    const std::vector<std::string> expected{folder.dir / "C.jpeg", folder.dir / "a.jpg", folder.dir / "b.png"};
    EXPECT_EQ(Paths(added), expected);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(std::stoll(added[1]->ID), std::stoll(added[0]->ID) + 1);
    EXPECT_EQ(std::stoll(added[2]->ID), std::stoll(added[1]->ID) + 1);
    EXPECT_EQ(added[0]->OriginalSize, 7);
    EXPECT_EQ(manager.WaitingQueue().Length(), 3u);

    EXPECT_TRUE(manager.Include({folder.dir.Path().string()}).empty());
    EXPECT_TRUE(manager.Include({folder.dir / "a.jpg", folder.dir / "a.jpg"}).empty());
    EXPECT_EQ(Waiting(manager), expected);
    EXPECT_TRUE(manager.Include({}).empty());
    EXPECT_TRUE(manager.Include({folder.dir / "missing"}).empty());
}

TEST(Include, TakesOneFileUnderOnePathOnly) {
    Folder folder;
    std::filesystem::create_directory_symlink(folder.dir.Path(), folder.dir / "linked");
    std::filesystem::create_symlink(folder.dir / "a.jpg", folder.dir / "z-link.jpg");
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    const std::string dotted = folder.dir.Path().string() + "/./b.png";
    EXPECT_EQ(Paths(manager.Include({folder.dir / "b.png"})), std::vector<std::string>{folder.dir / "b.png"});
    const auto added = manager.Include({dotted, folder.dir.Path().string(), folder.dir / "linked/a.jpg"});
    // ./b.png, the link to a.jpg and the path through the linked folder name
    // files that are managed already; the first path a file came under stays.
    EXPECT_EQ(Paths(added), (std::vector<std::string>{folder.dir / "C.jpeg", folder.dir / "a.jpg"}));
    EXPECT_EQ(manager.Images().size(), 3u);
    // Once removed, the file can come back under another path.
    manager.Remove({folder.dir / "a.jpg"});
    EXPECT_EQ(Paths(manager.Include({folder.dir / "z-link.jpg"})), std::vector<std::string>{folder.dir / "z-link.jpg"});
}

TEST(Include, AddsTheImagesOfAFolderNamedThroughALink) {
    Folder folder;
    const TempDir home;
    std::filesystem::create_directory_symlink(folder.dir.Path(), home / "Pictures");
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    EXPECT_EQ(Paths(manager.Include({home / "Pictures"})),
              (std::vector<std::string>{home / "Pictures/C.jpeg", home / "Pictures/a.jpg", home / "Pictures/b.png"}));
}

TEST(Include, AStopDuringTheWalkAddsNothing) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(manager.Include({folder.dir.Path().string()}, stop.get_token()).empty());
    EXPECT_TRUE(manager.Images().empty());
    EXPECT_EQ(manager.WaitingQueue().Length(), 0u);
    EXPECT_EQ(manager.Include({folder.dir.Path().string()}).size(), 3u);
}

// A compression or a restore renames a new file over the managed one; the
// file system may then give the old file's number to another file, which is
// not managed and must not be skipped for it. A hard link made before the
// replacement keeps the old number for certain.
TEST(Include, TakesAFileThatHoldsTheNumberOfAReplacedOne) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    ASSERT_EQ(manager.Include({folder.dir / "a.jpg"}).size(), 1u);
    std::filesystem::create_hard_link(folder.dir / "a.jpg", folder.dir / "b-old-a.jpg");
    // Another path to the managed file is skipped...
    EXPECT_TRUE(manager.Include({folder.dir / "b-old-a.jpg"}).empty());

    WriteFile(folder.dir / "new.tmp", "the compressed a");
    std::filesystem::rename(folder.dir / "new.tmp", folder.dir / "a.jpg");
    // ...but once a.jpg is another file, the old one is nobody's.
    EXPECT_EQ(Paths(manager.Include({folder.dir / "b-old-a.jpg"})),
              std::vector<std::string>{folder.dir / "b-old-a.jpg"});
    // The managed a.jpg is known by its new file: a link to it is skipped.
    std::filesystem::create_hard_link(folder.dir / "a.jpg", folder.dir / "c-new-a.jpg");
    EXPECT_TRUE(manager.Include({folder.dir / "c-new-a.jpg"}).empty());
    EXPECT_EQ(manager.Images().size(), 2u);
}

TEST(Images, ListsEveryImageByPath) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    EXPECT_TRUE(manager.Images().empty());
    (void)manager.Include({folder.dir / "b.png"});
    (void)manager.Include({folder.dir / "a.jpg", folder.dir / "C.jpeg"});
    EXPECT_EQ(Paths(manager.Images()),
              (std::vector<std::string>{folder.dir / "C.jpeg", folder.dir / "a.jpg", folder.dir / "b.png"}));
}

TEST(GetImage, ResolvesAnIdentifierOrAPath) {
    TempDir dir;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    WriteFile(dir / "a.png", "x");
    const auto image = manager.Include({dir / "a.png"}).at(0);
    EXPECT_EQ(manager.GetImage(image->ID), image);
    EXPECT_EQ(manager.GetImage(image->Path), image);
    EXPECT_EQ(manager.GetImage("no such image"), nullptr);
    // Only the identifier itself names the image, not another spelling of
    // its number.
    for (const std::string& other :
         {"0" + image->ID, "+" + image->ID, image->ID + " ", " " + image->ID, image->ID + "0", image->ID + "x",
          std::string("18446744073709551617"), std::string()}) {
        EXPECT_EQ(manager.GetImage(other), nullptr) << '"' << other << '"';
    }
}

TEST(Compress, QueuesKnownImagesOnceAndSkipsUnknownOnes) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    const auto added = manager.Include({folder.dir.Path().string()});
    manager.Compress({added[2]->ID, "nothing", added[0]->Path});
    EXPECT_EQ(manager.WaitingQueue().Length(), 3u);
    EXPECT_EQ(manager.WaitingQueue().IndexOf(added[2]), 2);
    (void)Waiting(manager);
    manager.Compress({added[2]->ID, added[0]->ID});
    EXPECT_EQ(Waiting(manager), (std::vector<std::string>{added[2]->Path, added[0]->Path}));
}

TEST(Remove, ForgetsTheImageAndTakesItOffTheQueue) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    const auto added = manager.Include({folder.dir.Path().string()});
    manager.Remove({added[1]->ID, "nothing"});
    EXPECT_EQ(manager.GetImage(added[1]->ID), nullptr);
    EXPECT_EQ(manager.GetImage(added[1]->Path), nullptr);
    EXPECT_EQ(manager.WaitingQueue().IndexOf(added[1]), -1);
    EXPECT_EQ(manager.Images().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(added[1]->Path));
    // Included again, it is a new record.
    const auto again = manager.Include({added[1]->Path});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0]->ID, added[1]->ID);
}

TEST(Restore, TakesEvenAnUncompressedImageOffTheQueue) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    const auto added = manager.Include({folder.dir.Path().string()});
    manager.Restore({added[0]->ID, "nothing"});
    EXPECT_EQ(manager.WaitingQueue().IndexOf(added[0]), -1);
    EXPECT_EQ(manager.WaitingQueue().Length(), 2u);
    EXPECT_EQ(manager.Images().size(), 3u);
}

TEST(Restore, WaitsForAnImageWithoutHoldingUpTheRegistry) {
    Folder folder;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    const auto added = manager.Include({folder.dir.Path().string()});
    // A reply or a compression of the image holds its lock for a long time.
    added[0]->lock();
    auto restore = std::async(std::launch::async, [&] { manager.Restore({added[0]->ID}); });
    auto list = std::async(std::launch::async, [&] { return manager.Images().size(); });
    const bool listed = list.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    added[0]->unlock();
    restore.get();
    EXPECT_TRUE(listed) << "the image list waited for the image's lock";
    EXPECT_EQ(list.get(), 3u);
    EXPECT_EQ(manager.WaitingQueue().IndexOf(added[0]), -1);
}

// A large folder takes long to walk and hash: meanwhile the list, and every
// other request, is answered.
TEST(Include, HoldsUpNoOtherRequestWhileItWalksAndHashes) {
    Folder folder;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later, {},
                        [&](const std::vector<TaskManager::FileSeen>& files) {
                            // The first look-up waits until the test has asked for the list.
                            if (std::exchange(first, false)) {
                                entered.set_value();
                                released.wait();
                            }
                            return std::vector<std::optional<task::RecalledCompression>>(files.size());
                        });
    auto include = std::async(std::launch::async, [&] { return manager.Include({folder.dir.Path().string()}); });
    entered.get_future().wait();
    auto list = std::async(std::launch::async, [&] { return manager.Images().size(); });
    const bool listed = list.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(listed) << "the image list waited for the include";
    EXPECT_EQ(list.get(), 0u);
    EXPECT_EQ(include.get().size(), 3u);
}

// The merge of a large include holds the manager's lock for a while: the
// list is answered meanwhile, as it stood before the include.
TEST(Include, HoldsUpNoImageListWhileItMerges) {
    class HeldWhenAdded final : public task::CompressionListener {
    public:
        void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
        void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport&) override {}
        // Told with the manager's lock held, at the end of the merge.
        void OnImagesAdded(const task::ImageList&) override {
            entered.set_value();
            released.wait();
        }
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    } listener;
    Folder folder;
    TaskManager manager(1, listener, {}, WorkerStart::Later);
    auto include = std::async(std::launch::async, [&] { return manager.Include({folder.dir.Path().string()}); });
    listener.entered.get_future().wait();
    auto list = std::async(std::launch::async, [&] { return manager.Images().size(); });
    const bool listed = list.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    listener.release.set_value();
    EXPECT_TRUE(listed) << "the image list waited for the include's merge";
    EXPECT_EQ(list.get(), 0u);
    EXPECT_EQ(include.get().size(), 3u);
    EXPECT_EQ(manager.Images().size(), 3u);
}

TEST(Include, RemovesWhatCompressionsOfEndedProcessesLeftBehind) {
    Folder folder;
    std::filesystem::create_directory(folder.dir / "sub");
    // A process id that no process has now.
    pid_t gone = 4'000'000;
    while (::kill(gone, 0) == 0 || errno != ESRCH) --gone;
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(::getpid());
    const std::vector<std::string> stale{".velk-" + dead + "-0123456789abcdef.tmp",
                                         "sub/.velk-" + dead + "-0123456789abcdef.tmp.tmp123",
                                         "..velk-" + dead + "-0123456789abcdef.tmp.AbC123"};
    const std::vector<std::string> kept{".velk-" + alive + "-0123456789abcdef.tmp", ".velk-notes",
                                        ".velkx-" + dead + "-a", "sub/keep.velk-" + dead + "-a"};
    for (const auto& name : stale) WriteFile(folder.dir / name, "leftover");
    for (const auto& name : kept) WriteFile(folder.dir / name, "keep");
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    EXPECT_EQ(manager.Include({folder.dir.Path().string()}).size(), 3u);
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(folder.dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder.dir / name)) << name;
}

TEST(Include, PassesByALinkToSomethingOtherThanAFile) {
    Folder folder;
    ASSERT_EQ(::mkfifo((folder.dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder.dir / "pipe", folder.dir / "to-pipe.png");
    std::filesystem::create_directory_symlink(folder.dir.Path(), folder.dir / "to-folder.jpg");
    TaskManager manager(1, testing_support::NoEvents(), {}, WorkerStart::Later);
    EXPECT_EQ(manager.Include({folder.dir.Path().string()}).size(), 3u);
}

}  // namespace

// A walk of many folders tells how far it got as it goes, at the pace asked
// for, on its own thread and without the manager's lock: another request is
// answered from inside the telling.
TEST(Include, TellsHowManyImagesTheWalkFoundAsItGoes) {
    struct Counting final : public task::CompressionListener {
        void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
        void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport&) override {}
        void OnIncludeProgress(std::uint64_t include, std::size_t found) override {
            auto other = std::async(std::launch::async, [this] { return manager->GetImage("1"); });
            const bool answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            told.push_back({include, found, answered, manager->Images().size()});
        }
        struct Told {
            std::uint64_t include;
            std::size_t found;
            bool answered;
            std::size_t listed;
            bool operator==(const Told&) const = default;
        };
        TaskManager* manager = nullptr;
        std::vector<Told> told;
    } listener;
    TempDir dir;
    for (int folder = 0; folder < 4; ++folder) {
        std::filesystem::create_directory(dir / std::to_string(folder));
        for (int i = 0; i < 100; ++i) WriteFile(dir / (std::to_string(folder) + "/" + std::to_string(i) + ".png"), "x");
    }
    TaskManager manager(1, listener, {}, WorkerStart::Later);
    listener.manager = &manager;
    const std::uint64_t number = manager.NextIncludeNumber();
    EXPECT_NE(manager.NextIncludeNumber(), number);
    EXPECT_EQ(manager.Include({dir.Path().string()}, {}, nullptr, task::IncludeProgress{number, 150, {}}).size(), 400u);
    using Told = Counting::Told;
    EXPECT_EQ(listener.told, (std::vector<Told>{{number, 150, true, 0}, {number, 300, true, 0}}));
    // Without a number, nothing is told.
    listener.told.clear();
    manager.Remove({dir / "0/0.png"});
    EXPECT_EQ(manager.Include({dir.Path().string()}).size(), 1u);
    EXPECT_TRUE(listener.told.empty());
}
