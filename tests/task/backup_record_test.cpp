// What the service remembers of a compression, beside its backup, and what
// it does with it: never back a result up over its original, take a result
// back as compressed when it is included again, skip the tools for a file
// already found not to shrink.
#include "app/task/backup_record.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/task/image_model.hpp"
#include "app/task/task_manager.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/no_events.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::FakeTools;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The first kRecordedPng.valid bytes are what the shrinking fake tools leave of this image, so a
// test can name the exact result: bytes.substr(0, valid).
const testing_support::PaddedImage kRecordedPng = testing_support::PaddedPng(400);

// One image path with its own cache and fake tools for each test. The image file is not written
// here; a test writes it first, because Image() reads its size from disk. Each Image() call makes
// a new TaskImage, so a second compression learns of the first from the cache and the file, not
// from the object.
struct RecordWorld {
    RecordWorld() { tools.AddShrinking(kRecordedPng.valid); }

    std::shared_ptr<task::TaskImage> Image() const { return task::NewTaskImage(path, Size(path)); }
    static std::int64_t Size(const std::string& file) { return static_cast<std::int64_t>(ReadFile(file).size()); }
    util::Result<task::CompressOutcome> Compress(task::TaskImage& image) const {
        return image.Compress(layout, tools.Runner());
    }
    // The record lies beside the backup under the same name with ".json" added, so a test can
    // damage or remove either one alone.
    std::string RecordPath() const { return cache / ("backup/" + task::CacheName(path) + ".json"); }
    std::string BackupPath() const { return cache / ("backup/" + task::CacheName(path)); }
    // nullopt stands both for a folder that does not open and for a record that is absent or
    // rejected; a test that needs the difference looks at the log or the file.
    std::optional<task::BackupRecord> Record() const {
        const auto folder = layout.OpenFolder("backup");
        return folder ? task::ReadBackupRecord(*folder, path) : std::nullopt;
    }

    // Members are initialised in the order they are declared: layout reads cache and path reads
    // images, so both folders must stay above them.
    TempDir images;
    TempDir cache;
    const task::CacheLayout layout{cache.Path().string()};
    FakeTools tools;
    const std::string path = images / "a.png";
};

TEST(BackupRecord, ACompressionIsRecordedWithBothFilesSums) {
    RecordWorld f;
    WriteFile(f.path, kRecordedPng.bytes);
    const auto image = f.Image();
    ASSERT_TRUE(f.Compress(*image));
    const auto record = f.Record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, f.path);
    EXPECT_EQ(record->outcome, task::BackupRecord::Outcome::Compressed);
    // The original's size is that of the whole padded file, the compressed one's only its valid
    // part, so swapped or repeated sums would show here.
    EXPECT_EQ(record->original.size, static_cast<std::int64_t>(kRecordedPng.bytes.size()));
    EXPECT_EQ(record->compressed.size, kRecordedPng.valid);
    EXPECT_NE(record->original.hash, record->compressed.hash);
    // A 128-bit hash written in hexadecimal takes 32 characters, four bits each.
    EXPECT_EQ(record->original.hash.size(), 32u);
    EXPECT_EQ(std::filesystem::status(f.RecordPath()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Nothing of the atomic write is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(f.cache / "backup")) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
    }
}

// The same image removed from the list and included again: its file is now
// the result, and backing it up would lose the original for good.
TEST(BackupRecord, AResultIsNeverBackedUpOverItsOriginal) {
    RecordWorld f;
    WriteFile(f.path, kRecordedPng.bytes);
    ASSERT_TRUE(f.Compress(*f.Image()));
    // A new TaskImage has no memory of the first compression, so the refusal below has to come
    // from the record in the cache.
    const auto again = f.Image();
    const auto outcome = f.Compress(*again);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.Error().Text(), "already compressed");
    // Both files are checked: the backup still holds the original and the image still holds the
    // first result, so the refused attempt wrote to neither.
    EXPECT_EQ(ReadFile(f.BackupPath()), kRecordedPng.bytes);
    EXPECT_EQ(ReadFile(f.path), kRecordedPng.bytes.substr(0, kRecordedPng.valid));
}

TEST(BackupRecord, ANotSmallerVerdictSkipsTheToolsUntilTheFileOrTheToolsChange) {
    RecordWorld f;
    f.tools.AddShrinking(1 << 20);  // nothing gets smaller
    WriteFile(f.path, kRecordedPng.bytes);
    ASSERT_EQ(*f.Compress(*f.Image()), task::CompressOutcome::NotSmaller);
    // Runs() lists the tools in the order they ran and is not cleared between steps. A compression
    // that runs them adds this pair of lines again; one that relies on the stored verdict leaves
    // the text as it was.
    ASSERT_EQ(f.tools.Runs(), "pngquant-mod\nadvpng\n");
    ASSERT_EQ(*f.Compress(*f.Image()), task::CompressOutcome::NotSmaller);
    EXPECT_EQ(f.tools.Runs(), "pngquant-mod\nadvpng\n");  // no second run

    // Other settings: the verdict says nothing about them.
    auto record = f.Record();
    ASSERT_TRUE(record);
    // Changing the settings in the stored record has the effect of a change of tools: they no
    // longer match those of the current runner, while the file itself is still the one the verdict
    // was about.
    record->settings = "other tools";
    ASSERT_FALSE(task::WriteBackupRecord(*f.layout.OpenFolder("backup"), *record));
    ASSERT_EQ(*f.Compress(*f.Image()), task::CompressOutcome::NotSmaller);
    EXPECT_EQ(f.tools.Runs(), "pngquant-mod\nadvpng\npngquant-mod\nadvpng\n");

    // An edited file is a new original.
    WriteFile(f.path, kRecordedPng.bytes + "edited");
    ASSERT_EQ(*f.Compress(*f.Image()), task::CompressOutcome::NotSmaller);
    EXPECT_EQ(f.tools.Runs(), "pngquant-mod\nadvpng\npngquant-mod\nadvpng\npngquant-mod\nadvpng\n");
}

TEST(BackupRecord, RecordsThatCannotBeTrustedAreIgnoredWithAWarning) {
    RecordWorld f;
    WriteFile(f.path, kRecordedPng.bytes);
    ASSERT_TRUE(f.Compress(*f.Image()));
    const std::string good = ReadFile(f.RecordPath());
    // Each variant is a copy of a valid record with a single thing changed, so the warning it
    // gives can come from that change alone.
    auto json = nlohmann::json::parse(good);
    auto otherPath = json;
    otherPath["path"] = "/elsewhere.png";
    auto otherVersion = json;
    otherVersion["version"] = 99;
    auto noHash = json;
    noHash["compressed"].erase("xxh3_128");
    const struct { std::string name, text, warning; } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "not a record"},
        {"not json", "\x89PNG", "not a record"},
        {"another path", otherPath.dump(), "the record of another path"},
        {"another version", otherVersion.dump(), "another version"},
        {"no hash", noHash.dump(), "no compressed file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(f.RecordPath(), c.text);
        // The capture starts after the damaged record is written and is new for each case. The
        // count of one below is taken right after a single read, before RecallCompression is
        // called.
        const testing_support::LogCapture log;
        EXPECT_FALSE(f.Record());
        EXPECT_EQ(log.Count("ignored: " + c.warning), 1) << log.Text();
        // Not trusted: the compressed file is taken for an original.
        EXPECT_FALSE(task::RecallCompression(f.layout, f.path, RecordWorld::Size(f.path)));
    }
}

TEST(BackupRecord, ARestoredOriginalIsNotTakenForAResultLater) {
    RecordWorld f;
    WriteFile(f.path, kRecordedPng.bytes);
    const auto image = f.Image();
    ASSERT_TRUE(f.Compress(*image));
    // Restore returns an error when it fails, so false means that it worked.
    ASSERT_FALSE(image->Restore());
    // The record has to go with the restore: the file is the original again, and the next
    // compression must be free to back it up and run the tools.
    EXPECT_FALSE(std::filesystem::exists(f.RecordPath()));
    EXPECT_FALSE(task::RecallCompression(f.layout, f.path, RecordWorld::Size(f.path)));
    EXPECT_TRUE(f.Compress(*f.Image()));  // compressed again, from the original
    EXPECT_EQ(ReadFile(f.BackupPath()), kRecordedPng.bytes);
}

TEST(BackupRecord, IncludeTakesBackARememberedResultWithoutQueueingIt) {
    RecordWorld f;
    WriteFile(f.path, kRecordedPng.bytes);
    // b.png has the same bytes as a.png but was never compressed, so it has no record under its
    // own path. It shows that a result is recalled for its path, not merely for its content.
    WriteFile(f.images / "b.png", kRecordedPng.bytes);
    ASSERT_TRUE(f.Compress(*f.Image()));

    // WorkerStart::Later keeps the workers from taking b.png before the queue is looked at.
    // RecallFrom is what lets Include consult the records.
    task::TaskManager manager(1, testing_support::NoEvents(), task::CompressWith(f.layout, f.tools.Runner()),
                              task::WorkerStart::Later, {}, task::RecallFrom(f.layout));
    const task::ImageList added = manager.Include({f.images.Path().string()});
    ASSERT_EQ(added.size(), 2u);
    const auto& recalled = added[0];
    EXPECT_EQ(recalled->Path, f.path);
    EXPECT_TRUE(recalled->IsCompressed());
    // The file on disk is already the short result, so the original size can only come from what
    // was remembered, not from the file's present size.
    EXPECT_EQ(recalled->OriginalSize, static_cast<std::int64_t>(kRecordedPng.bytes.size()));
    EXPECT_EQ(recalled->CompressedSize.load(), kRecordedPng.valid);
    EXPECT_EQ(recalled->State(), task::ImageState::Compressed);
    EXPECT_EQ(recalled->OriginalImagePath(), f.BackupPath());
    // Only the new image waits.
    EXPECT_EQ(manager.WaitingQueue().Length(), 1u);
    EXPECT_EQ(manager.WaitingQueue().IndexOf(added[1]), 0);

    // This object never compressed anything itself; that it can restore shows that the recall also
    // tied it to the backup.
    ASSERT_FALSE(recalled->Restore());
    EXPECT_EQ(ReadFile(f.path), kRecordedPng.bytes);
}

TEST(BackupRecord, IncludeTakesAnythingElseForANewOriginal) {
    // The edited file keeps the result's length: valid - 1 bytes and an "x" make valid bytes
    // again, so size alone cannot tell them apart and the hash has to. The changed backup is one
    // byte longer than the original.
    const struct { std::string name; std::function<void(RecordWorld&)> change; } cases[] = {
        {"the file was edited", [](RecordWorld& f) { WriteFile(f.path, kRecordedPng.bytes.substr(0, kRecordedPng.valid - 1) + "x"); }},
        {"the backup is gone", [](RecordWorld& f) { std::filesystem::remove(f.BackupPath()); }},
        {"the backup was changed", [](RecordWorld& f) { WriteFile(f.BackupPath(), kRecordedPng.bytes + "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new world with an intact record, backup and result, so that one
        // change does not carry over into the next.
        RecordWorld f;
        WriteFile(f.path, kRecordedPng.bytes);
        ASSERT_TRUE(f.Compress(*f.Image()));
        c.change(f);
        EXPECT_FALSE(task::RecallCompression(f.layout, f.path, RecordWorld::Size(f.path)));
    }
}

}  // namespace
