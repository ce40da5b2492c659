// Compressions under the owner's settings: each profile's tools, the settings
// of a folder over the global ones, records that hold only for the settings
// they were made under, and the settings file in the cache folder.
#include "app/task/settings_book.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "app/task/cache.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/image_model.hpp"
#include "app/task/task_manager.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/png_toolkit.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using img::CompressionSettings;
using img::Profile;
using testing_support::PaddedImage;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// An 8x8 picture of three colours, as a palette PNG, padded.
PaddedImage SettingsPalettePng(std::size_t padding) {
    testing_support::PngPicture picture{.width = 8, .height = 8, .colourType = SPNG_COLOR_TYPE_INDEXED};
    // The index cycles 0, 1, 2 over the 64 pixels, so each palette entry is used. That makes
    // "palette, 3 colours" the expected description of this picture once it has been quantised.
    for (int i = 0; i < 64; ++i) picture.samples.push_back(static_cast<std::uint8_t>(i % 3));
    picture.palette = {{200, 10, 10, 255}, {10, 200, 10, 255}, {10, 10, 200, 255}};
    const std::string png = testing_support::EncodePng(picture);
    // The padding follows the complete PNG, and the second value is the length without it. A fake
    // tool told to keep that many bytes therefore returns the exact picture, smaller by the
    // padding.
    return {png + std::string(padding, 'p'), static_cast<int>(png.size())};
}

// One fixture stands for one cache: compressions made through the same fixture share its records
// and its log of tool runs, so a test that needs a clean start builds a new one. The layout is
// built from the cache folder's path, so the folder has to be declared before it.
struct SettingsFixture {
    TempDir images;
    TempDir cache;
    task::Cache layout{cache.Path().string()};
    testing_support::FakeTools tools;

    // Every tool cuts the file named last to its first keep bytes (cjpeg-mod
    // prints them); keep 0: every tool leaves the file as it was.
    explicit SettingsFixture(int keep) {
        // With keep 0, cat copies the whole input. The output is then as long as the original,
        // which is how a test brings about NotSmaller.
        const std::string cut = keep > 0 ? "head -c " + std::to_string(keep) : "cat";
        // This finds the last argument in plain sh. With three arguments the escaped dollar
        // survives the first expansion, eval sees file=${3}, and file gets the third argument. The
        // braces keep it right from the tenth argument on, where $10 would mean $1 followed by a
        // 0.
        const std::string last = "eval file=\\${$#}; ";
        tools.Add("pngquant-mod", cut + " \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
        for (const std::string name : {"advpng", "advdef"}) {
            // These tools rewrite their file in place. The cut goes to a .part file first, because
            // redirecting straight to the input would empty it before it was read.
            tools.Add(name, last + cut + " \"$file\" > \"$file.part\" && mv \"$file.part\" \"$file\"");
        }
        tools.Add("cjpeg-mod", last + cut + " \"$file\"");
    }

    // Writes the content before making the record, and gives the record the true size of what is
    // on disk. A second call with the same name overwrites the file and returns a separate record.
    std::shared_ptr<task::TaskImage> Image(const std::string& name, const std::string& content) {
        const std::string path = images / name;
        WriteFile(path, content);
        return task::NewTaskImage(path, static_cast<std::int64_t>(content.size()));
    }
    task::Outcome Compress(task::TaskImage& image, const CompressionSettings& settings) const {
        return image.Compress(layout, tools.Runner(), settings).outcome;
    }
};

TEST(CompressionSettings, EachProfileRunsItsOwnToolsAndTellsWhatWasDone) {
    const struct {
        std::string name;
        PaddedImage sample;
        CompressionSettings settings;
        std::string runs;
        // Not necessarily the tool that ran last: balanced.png runs pngquant-mod and then advpng,
        // and it is pngquant-mod that is checked, since it takes the quality range.
        std::string lastTool;  // whose arguments are checked
        // Looked for as a substring. The closing newline pins the end of the argument, so "67\n"
        // is not found in a longer number such as 670.
        std::string arguments;
        std::string done;
    } cases[] = {
        {"balanced.png",
         SettingsPalettePng(300),
         {},
         "pngquant-mod\nadvpng\n",
         "pngquant-mod",
         "--quality=10-98\n",
         "palette, 3 colours"},
        {"smaller.png",
         SettingsPalettePng(300),
         {Profile::Smaller, true},
         "pngquant-mod\nadvpng\n",
         "pngquant-mod",
         "--quality=0-90\n",
         "palette, 3 colours"},
        // Lossless never runs the quantiser.
        {"lossless.png", SettingsPalettePng(300), {Profile::Lossless, true}, "advpng\n", "advpng", "-3\n", "lossless"},
        {"stripped.png",
         SettingsPalettePng(300),
         {Profile::Lossless, false},
         "advpng\n",
         "advpng",
         "--strip\n",
         "lossless"},
        {"balanced.jpg", testing_support::PaddedJpeg(300), {}, "cjpeg-mod\n", "cjpeg-mod", "67\n", "JPEG quality 67"},
        {"smaller.jpg",
         testing_support::PaddedJpeg(300),
         {Profile::Smaller, false},
         "cjpeg-mod\n",
         "cjpeg-mod",
         "55\n",
         "JPEG quality 55"},
        {"lossless.jpg",
         testing_support::PaddedJpeg(300),
         {Profile::Lossless, true},
         "cjpeg-mod\n",
         "cjpeg-mod",
         "-lossless\n",
         "lossless"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case gives it an empty cache and an empty run log, so the runs
        // compared below belong to this case alone. Keeping the valid length removes just the 300
        // bytes of padding.
        SettingsFixture f(c.sample.valid);
        const auto image = f.Image(c.name, c.sample.bytes);
        ASSERT_EQ(f.Compress(*image, c.settings), task::Outcome::Compressed);
        EXPECT_EQ(f.tools.Runs(), c.runs);
        EXPECT_NE(f.tools.Args(c.lastTool).find(c.arguments), std::string::npos) << f.tools.Args(c.lastTool);
        // Checked in both directions: a strip option must be there when metadata is not kept, and
        // must be absent when it is.
        EXPECT_EQ(f.tools.Args(c.lastTool).find("--strip") != std::string::npos ||
                      f.tools.Args(c.lastTool).find("-strip") != std::string::npos,
                  !c.settings.keepMetadata);
        EXPECT_EQ(image->Facts().profile, img::ProfileName(c.settings.profile));
        EXPECT_EQ(image->Facts().done, c.done);
    }
}

TEST(CompressionSettings, NotSmallerIsKnownOnlyUnderTheSettingsItWasFoundWith) {
    // Keep 0 leaves the size unchanged, so each compression in this test ends as NotSmaller.
    SettingsFixture f(0);
    const PaddedImage sample = testing_support::PaddedJpeg(300);
    const auto image = f.Image("photo.jpg", sample.bytes);
    const CompressionSettings lossless{Profile::Lossless, true};
    const CompressionSettings smaller{Profile::Smaller, false};
    ASSERT_EQ(f.Compress(*image, {}), task::Outcome::NotSmaller);
    // The same outcome as the call before, but from the recorded verdict: the log below still
    // holds a single run.
    ASSERT_EQ(f.Compress(*image, {}), task::Outcome::NotSmaller);
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\n");
    // Another profile may shrink what this one could not: the tools run again.
    ASSERT_EQ(f.Compress(*image, lossless), task::Outcome::NotSmaller);
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\ncjpeg-mod\n");
    EXPECT_EQ(image->Facts().profile, "lossless");
    ASSERT_EQ(f.Compress(*image, smaller), task::Outcome::NotSmaller);
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\ncjpeg-mod\ncjpeg-mod\n");
    // Each verdict stays known beside the others.
    for (const CompressionSettings& settings : {CompressionSettings{}, lossless, smaller}) {
        // If a later verdict replaced an earlier one, one of these three calls would run cjpeg-mod
        // again and the log would grow past three lines.
        EXPECT_EQ(f.Compress(*image, settings), task::Outcome::NotSmaller);
    }
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\ncjpeg-mod\ncjpeg-mod\n");
    // A result that is not smaller must not replace the original, however often it was tried.
    EXPECT_EQ(ReadFile(image->Path), sample.bytes);
}

TEST(CompressionSettings, AResultKeepsTheProfileItWasMadeWithAndIsNotCompressedAgain) {
    const PaddedImage sample = testing_support::PaddedJpeg(300);
    SettingsFixture f(sample.valid);
    const auto image = f.Image("photo.jpg", sample.bytes);
    ASSERT_EQ(f.Compress(*image, {Profile::Lossless, true}), task::Outcome::Compressed);
    // Under another profile a result of ours stays as it is, and says how it was made.
    EXPECT_EQ(f.Compress(*image, {Profile::Smaller, true}), task::Outcome::AlreadyCompressed);
    // Unlike a NotSmaller verdict, a finished result is not tried again under other settings, so
    // the log keeps its one line. Running a lossy tool over it would degrade the picture a second
    // time.
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\n");
    EXPECT_EQ(image->Facts().profile, "lossless");
    // Found again by another run: the record tells the same.
    const std::optional<task::RecalledCompression> recalled =
        f.layout.RecallFile(image->Path, static_cast<std::int64_t>(sample.valid));
    ASSERT_TRUE(recalled);
    // This record is built from what the cache recalled, not from the image compressed above, so
    // the facts checked next can only have come through the stored record.
    const auto found = task::NewCompressedTaskImage(image->Path, *recalled, sample.valid);
    EXPECT_EQ(found->Facts().profile, "lossless");
    EXPECT_EQ(found->Facts().done, "lossless");
    // The first valid bytes are exactly what the fake tool produced for photo.jpg. The same
    // content under another path must be recognised as a result, and must report the profile it
    // was made with rather than the Smaller asked for here.
    const auto again = f.Image("other.jpg", sample.bytes.substr(0, static_cast<std::size_t>(sample.valid)));
    EXPECT_EQ(f.Compress(*again, {Profile::Smaller, true}), task::Outcome::AlreadyCompressed);
    EXPECT_EQ(again->Facts().profile, "lossless");
    EXPECT_EQ(again->Facts().done, "lossless");
}

TEST(SettingsFor, TheLongestFolderThatHoldsThePathWinsElseTheGlobalSetting) {
    // The global setting and the four folder settings are five different pairs of profile and
    // metadata choice, so picking the wrong entry cannot pass by coincidence.
    task::SettingsChoice choice;
    choice.global = {Profile::Smaller, true};
    choice.folders["/photos"] = {Profile::Balanced, false};
    choice.folders["/photos/raw"] = {Profile::Lossless, true};
    choice.folders["/photos/raw/done"] = {Profile::Smaller, false};
    // The root holds every absolute path, so the global setting is out of reach until this entry
    // is erased at the end of the test.
    choice.folders["/"] = {Profile::Balanced, true};
    const struct {
        std::string path;
        CompressionSettings settings;
    } cases[] = {
        {"/photos/a.jpg", {Profile::Balanced, false}},
        {"/photos/raw/a.jpg", {Profile::Lossless, true}},
        {"/photos/raw/sub/a.jpg", {Profile::Lossless, true}},
        {"/photos/raw/done/a.jpg", {Profile::Smaller, false}},
        // Whole names only: /photos/rawer is not in /photos/raw.
        {"/photos/rawer/a.jpg", {Profile::Balanced, false}},
        {"/photos-old/a.jpg", {Profile::Balanced, true}},
        {"/photos//raw/./a.jpg", {Profile::Lossless, true}},
        {"/elsewhere/a.jpg", {Profile::Balanced, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // For /photos/raw/done/a.jpg all four folders match and the longest decides.
        // /photos-old/a.jpg matches only the root. In /photos//raw/./a.jpg the doubled slash and
        // the dot do not count, so /photos/raw applies.
        EXPECT_EQ(task::SettingsFor(choice, c.path), c.settings);
    }
    choice.folders.erase("/");
    EXPECT_EQ(task::SettingsFor(choice, "/elsewhere/a.jpg"), choice.global);
}

TEST(SettingsBook, KeepsTheSettingsPrivatelyInTheCacheFolderAcrossRuns) {
    TempDir cache;
    const task::Cache layout(cache.Path().string());
    task::SettingsChoice choice;
    choice.global = {Profile::Lossless, false};
    // A folder name that is not UTF-8 stays its bytes.
    choice.folders[std::string("/photos/\xff\xfe")] = {Profile::Smaller, true};
    {
        // The book lives in its own block, so the choice read back after it ends has to come from
        // the file and not from this object's memory.
        task::SettingsBook book(&layout);
        EXPECT_EQ(book.Get(), task::SettingsChoice{});
        // Put returns something that tests false on success.
        ASSERT_FALSE(book.Put(choice));
        EXPECT_EQ(book.For(std::string("/photos/\xff\xfe/a.png")), (CompressionSettings{Profile::Smaller, true}));
    }
    const std::string file = cache / std::string(task::cache_names::kSettings);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits from the mode. What remains must be read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(task::SettingsBook(&layout).Get(), choice);
    // A file that is not ours gives the defaults.
    for (const std::string text :
         {"not json", R"({"version":1,"global":{"profile":"best","keepMetadata":true},"folders":[]})"}) {
        WriteFile(file, text);
        // The second text is well-formed JSON with an unknown profile name. One bad value makes
        // the whole file count as unreadable, and the book falls back to the defaults instead of
        // failing.
        EXPECT_EQ(task::SettingsBook(&layout).Get(), task::SettingsChoice{}) << text;
    }
}

TEST(CompressWith, UsesTheSettingsOfTheImagesFolder) {
    const PaddedImage sample = testing_support::PaddedJpeg(300);
    SettingsFixture f(sample.valid);
    task::SettingsBook book(&f.layout);
    task::SettingsChoice choice;
    choice.global = {Profile::Smaller, true};
    // The key is the folder's full path, and it may be stored before the folder exists; the
    // directory is made only after Put.
    choice.folders[f.images / "raw"] = {Profile::Lossless, true};
    ASSERT_FALSE(book.Put(choice));
    std::filesystem::create_directory(f.images / "raw");
    const auto inFolder = f.Image("raw/a.jpg", sample.bytes);
    // The extra byte makes this a different original from raw/a.jpg, so the two images are not the
    // same content under two paths.
    const auto elsewhere = f.Image("b.jpg", sample.bytes + "x");
    // The compressor is called with an image alone and finds the settings through the book by the
    // image's path. It is given the book's address, so the book is declared first and outlives it.
    const task::TaskManager::Compressor compress = task::CompressWith(f.layout, f.tools.Runner(), &book);
    ASSERT_EQ(compress(*inFolder).outcome, task::Outcome::Compressed);
    EXPECT_NE(f.tools.Args("cjpeg-mod").find("-lossless"), std::string::npos);
    EXPECT_EQ(inFolder->Facts().profile, "lossless");
    ASSERT_EQ(compress(*elsewhere).outcome, task::Outcome::Compressed);
    EXPECT_NE(f.tools.Args("cjpeg-mod").find("55"), std::string::npos);
    EXPECT_EQ(elsewhere->Facts().profile, "smaller");
}

}  // namespace
