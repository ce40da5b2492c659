// A restore in the service puts its result aside: compressing the same
// original again soon after takes it back, byte for byte, without a tool run.
#include "app/task/set_aside.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/img/compression_settings.hpp"
#include "app/task/cache.hpp"
#include "app/task/image_model.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::FakeTools;
using testing_support::PaddedImage;
using testing_support::PaddedJpeg;
using testing_support::PaddedPng;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

struct Bench {
    TempDir images;
    TempDir cache;
    task::Cache layout{cache.Path().string()};
    FakeTools tools;

    task::Outcome Compress(task::TaskImage& image) const { return image.Compress(layout, tools.Runner()).outcome; }
};

TEST(SetAside, AServiceRestoreCompressedAgainIsTheSameResultWithoutAToolRun) {
    const struct {
        std::string name;
        PaddedImage sample;
        std::string runs;  // the one compression that ran the tools
    } cases[] = {
        {"plain.png", PaddedPng(400), "pngquant-mod\nadvpng\n"},
        {"photo.jpg", PaddedJpeg(400), "cjpeg-mod\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.tools.AddShrinking(static_cast<int>(c.sample.valid));
        const std::string path = b.images / c.name;
        WriteFile(path, c.sample.bytes);
        const auto image = task::NewTaskImage(path, static_cast<std::int64_t>(c.sample.bytes.size()));
        ASSERT_EQ(b.Compress(*image), task::Outcome::Compressed);
        const std::string result = ReadFile(path);
        // Restored and compressed again, twice: each restore puts it aside anew.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_FALSE(image->Restore(b.layout));
            EXPECT_EQ(ReadFile(path), c.sample.bytes);
            ASSERT_EQ(b.Compress(*image), task::Outcome::Compressed);
            EXPECT_EQ(ReadFile(path), result);
            EXPECT_TRUE(image->IsCompressed());
            EXPECT_EQ(image->CompressedSize.load(), static_cast<std::int64_t>(result.size()));
        }
        EXPECT_EQ(b.tools.Runs(), c.runs);
        // Taken back each time: nothing is left aside.
        EXPECT_TRUE(std::filesystem::is_empty(b.cache / "set-aside"));

        // The command's restore is not taken back: nothing is put aside, and
        // the tools run again.
        ASSERT_FALSE(image->Restore());
        EXPECT_TRUE(std::filesystem::is_empty(b.cache / "set-aside"));
        ASSERT_EQ(b.Compress(*image), task::Outcome::Compressed);
        EXPECT_EQ(b.tools.Runs(), c.runs + c.runs);
        // Restored by the service, then edited: the file there now is another
        // original, and the tools run on it.
        ASSERT_FALSE(image->Restore(b.layout));
        WriteFile(path, c.sample.bytes + "edited");
        const auto edited = task::NewTaskImage(path, static_cast<std::int64_t>(c.sample.bytes.size() + 6));
        ASSERT_EQ(b.Compress(*edited), task::Outcome::Compressed);
        EXPECT_EQ(b.tools.Runs(), c.runs + c.runs + c.runs);
    }
}

// A result is put aside with the settings it was made with: compressing its
// original under others runs the tools, and leaves it aside for its own.
TEST(SetAside, AResultMadeUnderOtherSettingsIsNotTakenBack) {
    Bench b;
    const PaddedImage sample = PaddedJpeg(400);
    b.tools.AddShrinking(static_cast<int>(sample.valid));
    const std::string path = b.images / "photo.jpg";
    WriteFile(path, sample.bytes);
    const auto image = task::NewTaskImage(path, static_cast<std::int64_t>(sample.bytes.size()));
    const img::CompressionSettings smaller{img::Profile::Smaller, true};
    ASSERT_EQ(image->Compress(b.layout, b.tools.Runner(), smaller).outcome, task::Outcome::Compressed);
    ASSERT_FALSE(image->Restore(b.layout));
    // Under Balanced: the tools run.
    ASSERT_EQ(image->Compress(b.layout, b.tools.Runner()).outcome, task::Outcome::Compressed);
    EXPECT_EQ(b.tools.Runs(), "cjpeg-mod\ncjpeg-mod\n");
    ASSERT_FALSE(image->Restore(b.layout));
    // The one made under Smaller still waits for a compression under Smaller.
    ASSERT_EQ(image->Compress(b.layout, b.tools.Runner(), smaller).outcome, task::Outcome::Compressed);
    EXPECT_EQ(b.tools.Runs(), "cjpeg-mod\ncjpeg-mod\n");
}

}  // namespace
