// Watched folders with the kernel's real inotify, a real registry and its
// compressions (fake tools that count their runs): what arrives is taken
// once it settled, and once only; velk's own replacements are not taken
// again; what was missed is found by a walk; the watch limit and folders
// that go are lived with; the cache folder is never watched.
#include "app/watch/folder_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/task/task_manager.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/png_toolkit.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace folder_watcher {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::WaitUntil;
using testing_support::WriteFile;

// Images a fake tool shrinks to the same length, each a picture of its own:
// a text chunk of fixed size tells them apart.
testing_support::PaddedImage Picture(int number) {
    // The NUL ends the keyword of a tEXt chunk and is added as a character, since a literal would
    // stop there. Six digits keep the chunk's length equal: 7 becomes "000007".
    const std::string text = std::string("n") + '\0' + fmt::format("{:06}", number);
    return testing_support::PaddedPng(300, testing_support::PngChunk("tEXt", text));
}

// Counts the compressions that ended, by path.
class Ends final : public task::CompressionListener {
public:
    // Starts are not counted; the tests ask only how often a compression came to its end.
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport&) override {
        const std::scoped_lock lock(mutex_);
        // A path seen for the first time starts at zero, so its entry becomes 1.
        ++byPath_[image->Path];
        ++total_;
        heard_.notify_all();
    }
    // True as soon as at least this many have ended, false when the time is up. More than the
    // count passes too, so the tests compare Total or ByPath afterwards.
    bool Reach(int count, std::chrono::seconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return heard_.wait_for(lock, timeout, [&] { return total_ >= count; });
    }
    // Returns a copy made under the lock, so a test can walk through it while compressions go on.
    std::map<std::string, int> ByPath() {
        const std::scoped_lock lock(mutex_);
        return byPath_;
    }
    int Total() {
        const std::scoped_lock lock(mutex_);
        return total_;
    }

private:
    std::mutex mutex_;
    std::condition_variable heard_;
    std::map<std::string, int> byPath_;
    int total_ = 0;
};

// The watcher wants a listener; these tests ask the watcher itself and leave the listener's own
// defaults in place.
class Silent final : public watch::WatchListener {};

// A watched folder over a registry and a cache, as the service has them.
struct Watched {
    // First, because the two paths below are built from it, and so also the last to go. Cache,
    // listeners and tools likewise stand before the registry and the watcher that are given them.
    testing_support::TempDir home;
    std::string folder = home / "Shots";
    std::string cacheDir = home / "cache";
    testing_support::FakeTools tools;
    std::unique_ptr<task::Cache> layout;
    Ends ends;
    Silent silent;
    std::unique_ptr<watch::WatchBook> book;
    std::unique_ptr<task::TaskManager> registry;
    std::unique_ptr<watch::FolderWatcher> watcher;

    explicit Watched(watch::WatcherOptions options = Fast()) {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(cacheDir);
        tools.AddShrinking(Picture(0).valid);
        layout = std::make_unique<task::Cache>(cacheDir);
        Open(options);
    }
    // Stops the threads before any member goes.
    ~Watched() { Close(); }

    static watch::WatcherOptions Fast() {
        watch::WatcherOptions options;
        // A short wait for a file to settle keeps the tests quick; the other options keep their
        // defaults.
        options.settle = 150ms;
        return options;
    }
    // A run of the service: registry, book and watcher anew over the same cache.
    void Open(watch::WatcherOptions options = Fast()) {
        // Order matters: the registry comes first and learns to leave out the cache folder, then
        // the book, and last the watcher, which is given both and starts at once. Cache, tools and
        // the counts in ends are not renewed, so they carry over from one run to the next.
        registry = std::make_unique<task::TaskManager>(2, ends, task::CompressWith(*layout, tools.Runner()),
                                                       task::WorkerStart::Now, util::WorkThreads::Admission{},
                                                       task::RecallFrom(*layout), nullptr, layout.get());
        registry->NeverInclude(*layout);
        book = std::make_unique<watch::WatchBook>(*layout);
        watcher = std::make_unique<watch::FolderWatcher>(*registry, *layout, book.get(), silent, options);
        // Start returns a failure, if there is one. The ASSERT is also why this is a void function
        // and not part of the constructor: it returns without a value.
        ASSERT_FALSE(watcher->Start());
    }
    // The watcher stops first, as it hands work to the registry, and is destroyed before the
    // registry and the book it uses. The null checks allow a second call, such as the destructor's
    // after a test closed it.
    void Close() {
        if (watcher) watcher->Stop();
        if (registry) registry->Stop();
        watcher.reset();
        registry.reset();
        book.reset();
    }
    int Runs() const {
        const std::string runs = tools.Runs();
        // The tools' record has one line for each run, so the line feeds are counted.
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    bool Quiet() const {
        return WaitUntil([this] { return watcher->Quiet(); });
    }
    watch::WatchEntry Entry() const {
        // Without a watch a default entry is returned, since front() of an empty list is not
        // allowed.
        const auto entries = watcher->Watches();
        return entries.empty() ? watch::WatchEntry{} : entries.front();
    }
    // What the registry would put back: the original it kept.
    std::string RestoredBytes(const std::string& path) const {
        // This really restores: the file on disk is replaced by its original. Tests therefore call
        // it last for a path.
        const auto outcomes = registry->Restore(util::TextList{path});
        EXPECT_EQ(outcomes.size(), 1u);
        return ReadFile(path);
    }
};

// Written as a camera tool or a slow copy writes: a piece, closed, then the rest.
void WriteInPieces(const std::string& path, const std::string& bytes) {
    // The first third and then the rest. The file is closed in between, so a watcher that acted on
    // the first close would find a broken image.
    for (const std::string& piece : {bytes.substr(0, bytes.size() / 3), bytes.substr(bytes.size() / 3)}) {
        // O_APPEND makes the second open continue where the first piece ended.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        ::close(fd);
    }
}

TEST(FolderWatcher, EachWayAnImageArrivesIsCompressedOnceAndWhole) {
    Watched w;
    const auto watched = w.watcher->Watch({w.folder});
    ASSERT_FALSE(watched.refused);
    EXPECT_EQ(w.Entry().state, watch::WatchState::Watching);
    testing_support::TempDir elsewhere;

    // The expected result: the paths that must be compressed, each with a picture of its own, so
    // that mixed-up contents would show.
    const std::map<std::string, testing_support::PaddedImage> arrivals{
        {w.folder + "/pieces.png", Picture(1)},   {w.folder + "/moved-in.png", Picture(2)},
        {w.folder + "/download.png", Picture(3)}, {w.folder + "/new/deeper/one.png", Picture(4)},
        {w.folder + "/new/two.png", Picture(5)},  {w.folder + "/caf\xe9/\xff.png", Picture(8)},
    };
    WriteInPieces(w.folder + "/pieces.png", arrivals.at(w.folder + "/pieces.png").bytes);
    WriteFile(elsewhere / "moved-in.png", arrivals.at(w.folder + "/moved-in.png").bytes);
    // The finished file appears in one step, without a write inside the watched folder.
    std::filesystem::rename(elsewhere / "moved-in.png", w.folder + "/moved-in.png");
    WriteFile(w.folder + "/download.png.part", arrivals.at(w.folder + "/download.png").bytes);
    // The name used during the download never becomes an image of its own; only the final name is
    // in the map.
    std::filesystem::rename(w.folder + "/download.png.part", w.folder + "/download.png");
    // A new folder, filled at once: some of it before its own watch can begin.
    std::filesystem::create_directories(w.folder + "/new/deeper");
    WriteFile(w.folder + "/new/deeper/one.png", arrivals.at(w.folder + "/new/deeper/one.png").bytes);
    WriteFile(w.folder + "/new/two.png", arrivals.at(w.folder + "/new/two.png").bytes);
    // Names are bytes: one that is not UTF-8 arrives like any other.
    std::filesystem::create_directories(w.folder + "/caf\xe9");
    WriteFile(w.folder + "/caf\xe9/\xff.png", arrivals.at(w.folder + "/caf\xe9/\xff.png").bytes);
    // Never images: a dot file, a download that never finished.
    WriteFile(w.folder + "/.hidden.png", Picture(6).bytes);
    WriteFile(w.folder + "/unfinished.png.crdownload", Picture(7).bytes);

    // Reach waits for the least that must come; Quiet then leaves time for a compression too many
    // before the counts are compared exactly.
    ASSERT_TRUE(w.ends.Reach(static_cast<int>(arrivals.size())));
    ASSERT_TRUE(w.Quiet());
    std::map<std::string, int> once;
    for (const auto& [path, image] : arrivals) once[path] = 1;
    EXPECT_EQ(w.ends.ByPath(), once);
    EXPECT_EQ(w.registry->GetImage(w.folder + "/.hidden.png"), nullptr);
    // The sizes agree, so neither the dot file nor the unfinished download, nor a name used only
    // for a while, was registered.
    EXPECT_EQ(w.registry->Images().size(), arrivals.size());
    for (const auto& [path, image] : arrivals) {
        ASSERT_TRUE(w.registry->GetImage(path)->IsCompressed()) << path;
        // The kept original is the whole file. Had "pieces.png" been taken after its first piece,
        // only a third of it would come back.
        EXPECT_EQ(w.RestoredBytes(path), image.bytes) << path;
    }
}

TEST(FolderWatcher, ABurstOfAThousandFilesIsCompressedOnceEach) {
    Watched w;
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    constexpr int kFiles = 1000;
    // Each file has its own number and thus its own bytes, so no two of them are the same image.
    for (int i = 0; i < kFiles; ++i) WriteFile(fmt::format("{}/burst-{:04}.png", w.folder, i), Picture(i).bytes);
    // Twice the usual time, for a thousand files on two workers.
    ASSERT_TRUE(w.ends.Reach(kFiles, 120s));
    ASSERT_TRUE(w.Quiet());
    const auto byPath = w.ends.ByPath();
    // A thousand different paths, each counted once: this rules out both a missed file and one
    // taken twice.
    EXPECT_EQ(byPath.size(), static_cast<std::size_t>(kFiles));
    for (const auto& [path, count] : byPath) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(w.ends.Total(), kFiles);
}

TEST(FolderWatcher, ItsOwnReplacementIsNotTakenAgainButTheOwnersEditIs) {
    Watched w;
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    const std::string path = w.folder + "/shot.png";
    WriteFile(path, Picture(1).bytes);
    ASSERT_TRUE(w.ends.Reach(1));
    ASSERT_TRUE(w.Quiet());
    // The runs of the tools are kept as a second measure besides the ends: work that was started
    // again would show here.
    const int runs = w.Runs();
    EXPECT_GT(runs, 0);
    EXPECT_EQ(w.ends.Total(), 1);
    EXPECT_EQ(w.Runs(), runs);

    // A restore puts the original back by a rename of its own: not taken either.
    const auto restored = w.registry->Restore(util::TextList{path});
    ASSERT_EQ(restored.size(), 1u);
    ASSERT_FALSE(restored[0].refusal) << restored[0].refusal.Text();
    ASSERT_TRUE(w.Quiet());
    // Still the one end from the arrival: the rename of the restore led to no compression.
    EXPECT_EQ(w.ends.Total(), 1);
    EXPECT_EQ(w.Runs(), runs);

    // The owner's edit is a new original: compressed, and kept as the original.
    w.registry->Compress(util::TextList{path});
    // The second end is the compression asked for by hand. Waiting for it keeps the edit below
    // from meeting it halfway.
    ASSERT_TRUE(w.ends.Reach(2));
    const testing_support::PaddedImage edited = Picture(2);
    WriteFile(path, edited.bytes);
    ASSERT_TRUE(w.ends.Reach(3));
    ASSERT_TRUE(w.Quiet());
    // The arrival, the compression by hand and the edit; the replacements velk wrote itself add
    // nothing.
    EXPECT_EQ(w.ends.Total(), 3);
    EXPECT_TRUE(w.registry->GetImage(path)->IsCompressed());
    // The original is now the edited picture and no longer the first one.
    EXPECT_EQ(w.RestoredBytes(path), edited.bytes);
}

TEST(FolderWatcher, WhatChangedWhileItWasStoppedIsFoundOnTheNextStartAndNothingElse) {
    Watched w;
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    const std::string kept = w.folder + "/kept.png";
    const std::string edited = w.folder + "/edited.png";
    WriteFile(kept, Picture(1).bytes);
    WriteFile(edited, Picture(2).bytes);
    ASSERT_TRUE(w.ends.Reach(2));
    ASSERT_TRUE(w.Quiet());
    // From here on no watcher runs, so the changes below cause no event anyone hears; only a walk
    // can find them.
    w.Close();

    const std::string added = w.folder + "/while-stopped/added.png";
    std::filesystem::create_directories(w.folder + "/while-stopped");
    WriteFile(added, Picture(3).bytes);
    WriteFile(edited, Picture(4).bytes);
    const int runsBefore = w.Runs();

    w.Open();
    // The counts go on across the restart: two from before, then the added and the edited file.
    ASSERT_TRUE(w.ends.Reach(4));
    ASSERT_TRUE(w.Quiet());
    // "kept.png" stays at 1: the walk met it again but did not compress it again.
    EXPECT_EQ(w.ends.ByPath(), (std::map<std::string, int>{{kept, 1}, {added, 1}, {edited, 2}}));
    EXPECT_GT(w.Runs(), runsBefore);
    const std::shared_ptr<task::TaskImage> recalled = w.registry->GetImage(kept);
    // Known to the new registry without a new compression, so its state came from the cache.
    ASSERT_NE(recalled, nullptr);
    EXPECT_TRUE(recalled->IsCompressed());
    // Open does not ask for a watch; the folder is watched because the book remembered it.
    EXPECT_EQ(w.Entry().path, w.folder);
    EXPECT_EQ(w.Entry().state, watch::WatchState::Watching);
    EXPECT_EQ(w.Entry().images, 3u);
}

TEST(FolderWatcher, AnOverflowCostsOneWalkAndTakesNothingTwice) {
    Watched w;
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    WriteFile(w.folder + "/a.png", Picture(1).bytes);
    ASSERT_TRUE(w.ends.Reach(1));
    ASSERT_TRUE(w.Quiet());
    // Read only once all is quiet, so that the walk of the first watch is not mistaken for the one
    // after the overflow.
    const std::uint64_t walks = w.watcher->Walks();
    const int runs = w.Runs();
    w.watcher->SimulateOverflow();
    // The counter has to move before Quiet is asked; a quiet watcher alone would not show that the
    // walk took place.
    ASSERT_TRUE(WaitUntil([&] { return w.watcher->Walks() > walks; }));
    ASSERT_TRUE(w.Quiet());
    // Exactly one more: the overflow must not set off a second walk.
    EXPECT_EQ(w.watcher->Walks(), walks + 1);
    EXPECT_EQ(w.ends.Total(), 1);
    EXPECT_EQ(w.Runs(), runs);
}

TEST(FolderWatcher, AtTheWatchLimitItSaysSoOnceAndWalksWhatItCannotWatch) {
    // Made before the watcher and gone after it, so that no message is missed.
    testing_support::LogCapture log;
    watch::WatcherOptions options = Watched::Fast();
    // The watched folder and its three subfolders make four, so two are left without a watch:
    // "watching 2 of 4 folders".
    options.watchLimit = 2;
    // The folders without a watch are walked at this interval.
    options.unwatchedWalk = 200ms;
    Watched w(options);
    // Made before the watch begins, so that the limit is already reached when Watch returns.
    for (const char* sub : {"/a", "/b", "/c"}) std::filesystem::create_directories(w.folder + sub);
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    const std::string limit = "watching 2 of 4 folders; raise fs.inotify.max_user_watches";
    EXPECT_EQ(w.Entry().reason, limit);
    EXPECT_EQ(w.Entry().state, watch::WatchState::Watching);

    // In a folder the kernel does not watch: found by the walk every interval.
    WriteFile(w.folder + "/c/late.png", Picture(1).bytes);
    WriteFile(w.folder + "/a/watched.png", Picture(2).bytes);
    ASSERT_TRUE(w.ends.Reach(2));
    EXPECT_EQ(w.ends.ByPath(),
              (std::map<std::string, int>{{w.folder + "/a/watched.png", 1}, {w.folder + "/c/late.png", 1}}));
    // Two further walks pass over the same files. Neither may take an image again, nor log the
    // limit a second time.
    const std::uint64_t walks = w.watcher->Walks();
    ASSERT_TRUE(WaitUntil([&] { return w.watcher->Walks() >= walks + 2; }));
    EXPECT_EQ(w.ends.Total(), 2);
    EXPECT_EQ(log.Count(limit), 1);
}

TEST(FolderWatcher, AFolderThatGoesIsUnavailableUntilItComesBack) {
    Watched w;
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    std::filesystem::remove_all(w.folder);
    // The removal is noticed in the background, so the state is awaited and not read once.
    ASSERT_TRUE(WaitUntil([&] { return w.Entry().state == watch::WatchState::Unavailable; }));
    EXPECT_EQ(w.Entry().reason, "the folder was removed");

    std::filesystem::create_directories(w.folder);
    // The file is written only after the watch has come back, without a new call to Watch.
    ASSERT_TRUE(WaitUntil([&] { return w.Entry().state == watch::WatchState::Watching; }));
    WriteFile(w.folder + "/back.png", Picture(1).bytes);
    ASSERT_TRUE(w.ends.Reach(1));
    EXPECT_EQ(w.ends.ByPath(), (std::map<std::string, int>{{w.folder + "/back.png", 1}}));
}

TEST(FolderWatcher, NeverWatchesTheCacheFolderOrWhatIsInsideItAndLeavesItOutOfAFolderThatHoldsIt) {
    Watched w;
    std::filesystem::create_directories(w.cacheDir + "/thumbnails");
    // Serves twice: first as a path that is no folder, later as an image already there when the
    // home folder is watched.
    WriteFile(w.home / "file.png", Picture(9).bytes);
    const struct {
        std::string path;
        std::string refusal;
    } refused[] = {
        {w.cacheDir, w.cacheDir + ": velk's cache folder holds its backups and is never watched"},
        {w.cacheDir + "/thumbnails",
         w.cacheDir + "/thumbnails: velk's cache folder holds its backups and is never watched"},
        {w.folder + "/../cache", w.folder + "/../cache: velk's cache folder holds its backups and is never watched"},
        {w.home / "file.png", w.home / "file.png: not a folder"},
        {"Shots", "Shots: not a folder (give its full path)"},
    };
    for (const auto& one : refused) {
        // Each request puts a good folder before the bad one. The good one gets no refusal of its
        // own, yet the request as a whole is refused.
        const auto answer = w.watcher->Watch({w.folder, one.path});
        EXPECT_TRUE(answer.refused) << one.path;
        ASSERT_EQ(answer.answers.size(), 2u);
        EXPECT_FALSE(answer.answers[0].refusal);
        // The refusal quotes the path as it was given, while the check sees where it leads:
        // "Shots/../cache" is recognised as the cache folder.
        EXPECT_EQ(answer.answers[1].refusal.Text(), one.refusal);
    }
    // None of the refused requests left its good folder behind as a watch.
    EXPECT_TRUE(w.watcher->Watches().empty());

    // The home folder holds the cache: watched, the cache left out.
    WriteFile(w.cacheDir + "/stray.png", Picture(8).bytes);
    ASSERT_FALSE(w.watcher->Watch({w.home.Path().string()}).refused);
    WriteFile(w.cacheDir + "/thumbnails/after.png", Picture(7).bytes);
    WriteFile(w.folder + "/shot.png", Picture(1).bytes);
    ASSERT_TRUE(w.ends.Reach(2));
    ASSERT_TRUE(w.Quiet());
    EXPECT_EQ(w.ends.ByPath(), (std::map<std::string, int>{{w.home / "file.png", 1}, {w.folder + "/shot.png", 1}}));
    // A folder inside is watched already; watching it changes nothing.
    const auto inside = w.watcher->Watch({w.folder});
    // The answer names the outer folder that covers this one, and the list keeps its single entry.
    EXPECT_EQ(inside.answers[0].coveredBy, w.home.Path().string());
    EXPECT_EQ(w.watcher->Watches().size(), 1u);
}

TEST(FolderWatcher, AnUnwatchedFolderKeepsItsImagesAndTakesNoMore) {
    Watched w;
    ASSERT_FALSE(w.watcher->Watch({w.folder}).refused);
    WriteFile(w.folder + "/a.png", Picture(1).bytes);
    ASSERT_TRUE(w.ends.Reach(1));
    w.watcher->Unwatch({w.folder});
    EXPECT_TRUE(w.watcher->Watches().empty());
    WriteFile(w.folder + "/b.png", Picture(2).bytes);
    // Unlike elsewhere there is no end to wait for, as nothing should happen; Quiet and then the
    // unchanged count have to show it.
    ASSERT_TRUE(w.Quiet());
    EXPECT_EQ(w.ends.Total(), 1);
    // Ending the watch does not make the registry forget what it took before.
    EXPECT_NE(w.registry->GetImage(w.folder + "/a.png"), nullptr);
    EXPECT_EQ(w.registry->GetImage(w.folder + "/b.png"), nullptr);
    // Not watched on the next start either.
    w.Close();
    w.Open();
    ASSERT_TRUE(w.Quiet());
    EXPECT_TRUE(w.watcher->Watches().empty());
    // Even "a.png" is gone from the list: a new registry starts empty, and without a watched
    // folder no walk brings the image back.
    EXPECT_TRUE(w.registry->Images().empty());
}

}  // namespace folder_watcher
