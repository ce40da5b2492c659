// The list's paths kept in the cache from run to run, and the manager that
// keeps them and tells its listener of every change to the list.
#include "app/task/added_paths.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/task/task_manager.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using task::AddedPaths;
using task::TaskManager;
using task::WorkerStart;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Names as a file system may hold them: bytes that are not UTF-8, line
// ends, the escape character itself, blanks, digits where a count could be.
const std::vector<std::string> kAwkwardPaths{
    "/p/caf\xe9.png",               // Latin-1, not UTF-8
    "/p/caf\xc3\xa9.png",           // the same name in UTF-8
    "/p/two\nlines.png",            // a line end
    "/p/100%25 sure.png",           // an escape written out
    "/p/tab\there\r.png",           // control bytes
    "/p/12 34.png",                 // a count and a blank
    "/p/\x7f\xff\xfe.jpg",          // DEL and bytes no text has
    "/p/deep/er/and/deeper/x.jpg",  // shares a prefix with the one before
    "/q.png",
};

std::vector<std::string_view> Views(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

std::vector<std::string> Sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(AddedPaths, KeepsEveryPathByteForByteForTheNextRun) {
    const TempDir cache;
    const task::Cache layout(cache.Path().string());
    {
        AddedPaths added(layout);
        EXPECT_TRUE(added.Paths().empty());
        added.Add(Views(kAwkwardPaths));
        added.Remove({"/q.png", "/never/added.png"});
        added.MarkRestored({kAwkwardPaths[2], kAwkwardPaths[6], "/never/added.png"}, true);
        added.Add({kAwkwardPaths[2]});  // added again, still restored
        // Not flushed: what is pending when the list goes is written then.
    }
    std::vector<std::string> expected(kAwkwardPaths.begin(), kAwkwardPaths.end() - 1);
    AddedPaths again(layout);
    EXPECT_EQ(again.Paths(), Sorted(expected));
    for (const std::string& path : expected) {
        EXPECT_EQ(again.Restored(path), path == kAwkwardPaths[2] || path == kAwkwardPaths[6]) << path;
    }
    EXPECT_FALSE(again.Restored("/never/added.png"));
    struct stat status {};
    ASSERT_EQ(::stat((cache / "added").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(cache.Path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AddedPaths, FlushWaitsUntilTheFileHoldsTheChanges) {
    const TempDir cache;
    const task::Cache layout(cache.Path().string());
    AddedPaths added(layout);
    added.Add({"/a/one.png", "/a/two.png"});
    ASSERT_FALSE(added.Flush());
    EXPECT_EQ(ReadFile(cache / "added"), "velk added paths 1\n+0 /a/one.png\n+3 two.png\n");
    added.Remove({"/a/one.png"});
    ASSERT_FALSE(added.Flush());
    EXPECT_EQ(ReadFile(cache / "added"), "velk added paths 1\n+0 /a/two.png\n");
}

TEST(AddedPaths, AFolderOfImagesCostsLittleMoreThanTheirNames) {
    task::PathMarks paths;
    std::size_t names = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string name = "IMG_" + std::to_string(100000 + i) + ".jpg";
        names += name.size();
        paths.emplace("/home/someone/Pictures/2026/holidays in the mountains/" + name, i % 7 == 0);
    }
    const std::string text = task::EncodeAddedPaths(paths);
    // A mark, a count of shared bytes, a blank and a line end beside each name.
    EXPECT_LT(text.size(), names + paths.size() * 6);
    EXPECT_EQ(*task::DecodeAddedPaths(text), paths);
}

TEST(AddedPaths, AFileItDidNotWriteIsNotTrusted) {
    const std::vector<std::string> damaged{
        "",
        "velk added paths 2\n+0 /a.png\n",
        "velk added paths 1\n+0 /a.png",               // cut short
        "velk added paths 1\n0 /a.png\n",              // no mark
        "velk added paths 1\nx0 /a.png\n",             // a mark of nobody's
        "velk added paths 1\n+ /a.png\n",              // no count
        "velk added paths 1\n+9 /a.png\n",             // shares more than there was
        "velk added paths 1\n+0 /a%2.png\n",           // a broken escape
        "velk added paths 1\n+0 /b.png\n+0 /a.png\n",  // out of order
        "velk added paths 1\n+0 /a.png\nr0 /a.png\n",  // twice
        "velk added paths 1\n+0 \n",                   // empty
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(task::DecodeAddedPaths(text));
        const TempDir cache;
        WriteFile(cache / "added", text);
        ASSERT_EQ(::chmod((cache / "added").c_str(), 0600), 0);
        const testing_support::LogCapture log;
        const task::Cache layout(cache.Path().string());
        const AddedPaths added(layout);
        EXPECT_TRUE(added.Paths().empty());
        EXPECT_NE(log.Text().find("not read"), std::string::npos) << log.Text();
    }
}

// What the manager told, change by change.
class ListChanges final : public task::CompressionListener {
public:
    void OnCompressStart(const std::shared_ptr<task::TaskImage>&) override {}
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>&, const task::CompressionReport&) override {}
    void OnImagesAdded(const task::ImageList& images) override { note("added", images); }
    void OnImagesRemoved(const task::ImageList& images) override { note("removed", images); }
    void OnImagesRestored(const task::ImageList& images) override { note("restored", images); }
    void OnImagesChanged(const task::ImageList& images) override { note("changed", images); }

    std::vector<std::string> told;

private:
    void note(const std::string& what, const task::ImageList& images) {
        std::string line = what;
        for (const auto& image : images) line += " " + std::filesystem::path(image->Path).filename().string();
        told.push_back(line);
    }
};

TEST(TaskManager, TellsEachChangeOfTheListOnceAndKeepsTheImagePaths) {
    const TempDir images, cache;
    for (const char* name : {"a.png", "b.png", "c.jpg"}) WriteFile(images / name, std::string(9, 'x'));
    const task::Cache layout(cache.Path().string());
    ListChanges changes;
    {
        AddedPaths added(layout);
        TaskManager manager(1, changes, {}, WorkerStart::Later, {}, {}, &added);
        const auto found = manager.Include({images.Path().string()});
        ASSERT_EQ(found.size(), 3u);
        EXPECT_TRUE(manager.Include({images.Path().string()}).empty());  // nothing new, nothing told
        // One image of the folder leaves the list; the folder's others stay.
        manager.Remove({found[1]->ID, "12345"});
        manager.Compress({found[0]->ID, found[2]->Path});
        const auto outcomes = manager.Restore({found[0]->ID});
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0].refusal);  // never compressed
        EXPECT_EQ(added.Paths(), (std::vector<std::string>{images / "a.png", images / "c.jpg"}));
    }
    EXPECT_EQ(changes.told, (std::vector<std::string>{"added a.png b.png c.jpg", "removed b.png", "changed a.png c.jpg",
                                                      "changed a.png"}));

    // The next run: the list starts empty, the paths are there.
    AddedPaths added(layout);
    EXPECT_EQ(added.Paths(), (std::vector<std::string>{images / "a.png", images / "c.jpg"}));
    TaskManager manager(1, changes, {}, WorkerStart::Later, {}, {}, &added);
    EXPECT_TRUE(manager.Images().empty());
    // A kept path whose image is not in the list (its disk not there yet)
    // can still be let go.
    manager.Remove({images / "c.jpg"});
    EXPECT_EQ(added.Paths(), std::vector<std::string>{images / "a.png"});
}

// The owner stopped them: after a restart they are listed as they are, not
// queued, until a compress is asked for.
TEST(TaskManager, AnImageStoppedWhileWaitingComesBackUnqueuedAfterARestart) {
    const TempDir images, cache;
    for (const char* name : {"a.png", "b.png"}) WriteFile(images / name, std::string(9, 'x'));
    const task::Cache layout(cache.Path().string());
    ListChanges changes;
    {
        AddedPaths added(layout);
        TaskManager manager(1, changes, {}, WorkerStart::Later, {}, {}, &added);
        const auto found = manager.Include({images.Path().string()});
        ASSERT_EQ(manager.StopWaiting(), found);
        EXPECT_EQ(manager.WaitingQueue().Length(), 0u);
        manager.Compress({found[1]->ID});
    }
    EXPECT_EQ(changes.told, (std::vector<std::string>{"added a.png b.png", "changed a.png b.png", "changed b.png"}));

    AddedPaths added(layout);
    TaskManager manager(1, changes, {}, WorkerStart::Later, {}, {}, &added);
    const auto back = manager.Include({images.Path().string()});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->State(), task::ImageState::Idle);
    EXPECT_EQ(manager.WaitingQueue().IndexOf(back[0]), -1);
    EXPECT_EQ(manager.WaitingQueue().IndexOf(back[1]), 0);
}

}  // namespace
