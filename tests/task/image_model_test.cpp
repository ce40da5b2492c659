// Compressing and restoring one image, with fake tools standing in for the
// real ones so that every outcome can be provoked.
#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/task/cache_layout.hpp"
#include "app/util/img/thumbnail.hpp"
#include "tests/support/cache_dir.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::CacheDirIs;
using testing_support::FakeTools;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Chunk(const std::string& type, const std::string& data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    std::string chunk{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
    return chunk + type + data + std::string(4, '\0');
}

// Bytes that look like a PNG to the format test and the colour probe.
std::string FakePng(const std::string& colourChunk, std::size_t dataBytes) {
    std::string png = "\x89PNG\r\n\x1a\n" + Chunk("IHDR", std::string(13, '\0'));
    if (!colourChunk.empty()) png += Chunk(colourChunk, std::string(4, '\1'));
    return png + Chunk("IDAT", std::string(dataBytes, 'd')) + Chunk("IEND", "");
}

std::string FakeJpeg(std::size_t bytes) { return "\xFF\xD8\xFF\xE0" + std::string(bytes, 'j'); }

// Names in a folder other than the expected ones: left-over temporary files.
std::vector<std::string> Strays(const TempDir& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) strays.push_back(name);
    }
    return strays;
}

struct Fixture {
    TempDir images;
    TempDir cache;
    CacheDirIs cacheDir{cache.Path().string()};
    FakeTools tools;

    std::shared_ptr<task::TaskImage> Image(const std::string& name, const std::string& content) {
        const std::string path = images / name;
        WriteFile(path, content);
        return task::NewTaskImage(path, static_cast<std::int64_t>(content.size()));
    }
};

TEST(NewTaskImage, GivesIncreasingDecimalIdentifiers) {
    const auto first = task::NewTaskImage("/a.png", 10);
    const auto second = task::NewTaskImage("/a.png", 10);
    EXPECT_EQ(std::stoll(second->ID), std::stoll(first->ID) + 1);
    EXPECT_EQ(first->Path, "/a.png");
    EXPECT_EQ(first->OriginalSize, 10);
    EXPECT_EQ(first->CompressedSize.load(), 0);
    EXPECT_FALSE(first->IsCompressed());
    EXPECT_EQ(first->OriginalImagePath(), "/a.png");
    EXPECT_EQ(first->CompressedImagePath(), "");
}

TEST(Compress, RunsTheToolsOfTheFormatAndKeepsASmallerResult) {
    const struct { std::string name, content, runs; } cases[] = {
        {"colour.png", FakePng("gAMA", 400), "pngquant-mod\nadvdef\n"},
        {"iccp.png", FakePng("iCCP", 400), "pngquant-mod\nadvdef\n"},
        {"plain.png", FakePng("", 400), "pngquant-mod\nadvpng\n"},
        {"wrong-case.png", FakePng("SRGB", 400), "pngquant-mod\nadvpng\n"},
        {"photo.jpg", FakeJpeg(400), "cjpeg-mod\n"},
        {"named-png-is-jpeg.png", FakeJpeg(400), "cjpeg-mod\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(100);
        const auto image = f.Image(c.name, c.content);
        ASSERT_FALSE(image->Compress()) << c.name;
        EXPECT_EQ(f.tools.Runs(), c.runs);
        EXPECT_TRUE(image->IsCompressed());
        EXPECT_EQ(image->CompressedSize.load(), 100);
        EXPECT_EQ(ReadFile(image->Path), c.content.substr(0, 100));
        EXPECT_EQ(image->CompressedImagePath(), image->Path);
        const std::string backup = f.cache / ("backup/" + task::CacheName(image->Path));
        EXPECT_EQ(image->OriginalImagePath(), backup);
        EXPECT_EQ(ReadFile(backup), c.content);
        EXPECT_EQ(Strays(f.images, {c.name}), std::vector<std::string>{});
        EXPECT_EQ(image->Compress().Text(), "already compressed");
        EXPECT_EQ(ReadFile(image->Path), c.content.substr(0, 100));
    }
}

TEST(Compress, RefusesFormatsItDoesNotCompressWithoutTouchingTheCache) {
    const struct { std::string name, content, error; } cases[] = {
        {"really-a-gif.png", "GIF89a and more", "not supported format: gif"},
        {"bitmap.jpg", "BM and more", "not supported format: bmp"},
        {"text.png", "hello there", "not supported format: "},
        {"tiny.png", "\x89P", "not supported format: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(1);
        const auto image = f.Image(c.name, c.content);
        EXPECT_EQ(image->Compress().Text(), c.error);
        EXPECT_EQ(f.tools.Runs(), "");
        EXPECT_FALSE(std::filesystem::exists(f.cache / "backup"));
        EXPECT_EQ(ReadFile(image->Path), c.content);
    }
    Fixture f;
    const auto missing = task::NewTaskImage(f.images / "gone.png", 10);
    EXPECT_EQ(missing->Compress().Text(), "not supported format: ");
}

TEST(Compress, PutsNothingInPlaceWhenTheResultIsNotSmaller) {
    const struct { std::string name; int keep; } cases[] = {
        {"same size", 100000},  // head -c keeps the whole file
        {"larger", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string content = FakePng("", 300);
        const auto image = f.Image("a.png", content);
        if (c.keep > 0) {
            f.tools.AddShrinking(c.keep);
        } else {
            // A tool that makes the file bigger.
            f.tools.AddShrinking(1);
            f.tools.Add("pngquant-mod", "cat \"$1\" \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
        }
        EXPECT_EQ(image->Compress().Text(), "COMPRESS_LARGER");
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(image->CompressedSize.load(),
                  c.keep > 0 ? static_cast<std::int64_t>(content.size()) : static_cast<std::int64_t>(2 * content.size()));
        EXPECT_EQ(ReadFile(image->Path), content);
        EXPECT_EQ(image->CompressedImagePath(), "");
        EXPECT_EQ(image->OriginalImagePath(), image->Path);
        EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
    }
}

TEST(Compress, ComparesWithTheSizeAtInclusion) {
    Fixture f;
    f.tools.AddShrinking(150);
    const std::string path = f.images / "grew.png";
    WriteFile(path, FakePng("", 100));
    const auto image = task::NewTaskImage(path, 140);  // the file was 140 bytes when included
    WriteFile(path, FakePng("", 500));
    EXPECT_EQ(image->Compress().Text(), "COMPRESS_LARGER");
}

TEST(Compress, AFailingOrKilledToolLeavesTheOriginalAndNoTemporaryFile) {
    const struct { std::string name, tool, body; } cases[] = {
        {"pngquant exit status", "pngquant-mod", "exit 25"},
        {"advpng warning", "advpng", "echo 'warning' >&2"},
        {"killed halfway", "pngquant-mod", "printf 'garbage' > \"$1\"; kill -9 $$"},
        {"scribbles then fails", "advpng", "printf 'x' > \"$3\"; exit 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(50);
        f.tools.Add(c.tool, c.body);
        const std::string content = FakePng("", 300);
        const auto image = f.Image("a.png", content);
        const util::Error error = image->Compress();
        EXPECT_TRUE(error);
        EXPECT_NE(error.Text(), "COMPRESS_LARGER");
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), content);
        EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
    }
}

TEST(Compress, KeepsTheImagesPermissionBitsAndModificationTime) {
    Fixture f;
    f.tools.AddShrinking(60);
    const std::string content = FakeJpeg(300);
    const auto image = f.Image("photo.jpg", content);
    ::chmod(image->Path.c_str(), 0640);
    const struct timespec old[2] = {{1000000000, 0}, {1234567890, 123456789}};
    ::utimensat(AT_FDCWD, image->Path.c_str(), old, 0);

    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        struct stat status{};
        ASSERT_EQ(::stat(image->Path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
        EXPECT_EQ(status.st_mtim.tv_nsec, 123456789);
    };
    ASSERT_FALSE(image->Compress());
    check("compressed");
    ASSERT_FALSE(image->Restore());
    check("restored");
    EXPECT_EQ(ReadFile(image->Path), content);
}

TEST(Compress, ThroughALinkReplacesTheFileAndKeepsTheLink) {
    Fixture f;
    f.tools.AddShrinking(60);
    const std::string content = FakeJpeg(300);
    WriteFile(f.images / "real.jpg", content);
    std::filesystem::create_symlink(f.images / "real.jpg", f.images / "link.jpg");
    const auto image = task::NewTaskImage(f.images / "link.jpg", static_cast<std::int64_t>(content.size()));
    ASSERT_FALSE(image->Compress());
    EXPECT_TRUE(std::filesystem::is_symlink(f.images / "link.jpg"));
    EXPECT_EQ(ReadFile(f.images / "real.jpg"), content.substr(0, 60));
    ASSERT_FALSE(image->Restore());
    EXPECT_TRUE(std::filesystem::is_symlink(f.images / "link.jpg"));
    EXPECT_EQ(ReadFile(f.images / "real.jpg"), content);
}

TEST(Compress, FailsWhenTheBackupCannotBeMadeSafely) {
    Fixture f;
    f.tools.AddShrinking(60);
    const std::string content = FakeJpeg(300);
    const auto image = f.Image("photo.jpg", content);
    std::filesystem::create_directory(f.cache / "backup");
    ::chmod((f.cache / "backup").c_str(), 0777);
    EXPECT_NE(image->Compress().Text().find("writable by others"), std::string::npos);
    EXPECT_EQ(f.tools.Runs(), "");

    ::chmod((f.cache / "backup").c_str(), 0700);
    std::filesystem::create_symlink(f.images / "victim", f.cache / ("backup/" + task::CacheName(image->Path)));
    EXPECT_TRUE(image->Compress());
    EXPECT_FALSE(std::filesystem::exists(f.images / "victim"));
    EXPECT_EQ(ReadFile(image->Path), content);
    EXPECT_EQ(f.tools.Runs(), "");
}

TEST(Restore, PutsTheOriginalBackAndAllowsANewCompression) {
    Fixture f;
    f.tools.AddShrinking(100);
    const std::string content = FakePng("sRGB", 300);
    const auto image = f.Image("a.png", content);
    EXPECT_EQ(image->Restore().Text(), "not compressed");
    ASSERT_FALSE(image->Compress());
    ASSERT_FALSE(image->Restore());
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize.load(), 0);
    EXPECT_EQ(ReadFile(image->Path), content);
    EXPECT_EQ(image->Restore().Text(), "not compressed");
    // The second compression starts from the original and backs it up again.
    std::filesystem::remove(f.cache / ("backup/" + task::CacheName(image->Path)));
    f.tools.AddShrinking(90);
    ASSERT_FALSE(image->Compress());
    EXPECT_EQ(ReadFile(image->Path), content.substr(0, 90));
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), content);
    EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
}

TEST(Restore, KeepsTheImageCompressedWhenTheBackupIsGone) {
    Fixture f;
    f.tools.AddShrinking(100);
    const auto image = f.Image("a.png", FakePng("", 300));
    ASSERT_FALSE(image->Compress());
    std::filesystem::remove(image->OriginalImagePath());
    EXPECT_TRUE(image->Restore());
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize.load(), 100);
}

TEST(LockOrder, RestoreWaitsForARunningCompression) {
    Fixture f;
    f.tools.AddShrinking(100);
    f.tools.Add("cjpeg-mod", "sleep 0.3; head -c 100 \"$8\"");
    const std::string content = FakeJpeg(300);
    const auto image = f.Image("a.jpg", content);
    std::thread compression([&] { EXPECT_FALSE(image->Compress()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Blocks until the compression has finished, then undoes it.
    EXPECT_FALSE(image->Restore());
    compression.join();
    EXPECT_EQ(ReadFile(image->Path), content);
}

img::Image Gradient(std::uint32_t width, std::uint32_t height) {
    img::Image image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.bitDepth = 8;
    image.pixels.resize(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i % 251);
    return image;
}

TEST(ThumbnailImagePath, MakesTheThumbnailOnceFromTheOriginal) {
    Fixture f;
    f.tools.AddShrinking(10);  // the "compressed" file is 10 bytes no decoder reads
    const img::BytesResult png = img::PNGImageToBytes(Gradient(800, 600));
    ASSERT_FALSE(png.error);
    const auto image = f.Image("big.png", std::string(png.bytes.begin(), png.bytes.end()));
    ASSERT_FALSE(image->Compress());

    const std::scoped_lock lock(*image);
    const task::PathResult first = image->ThumbnailImagePath();
    ASSERT_FALSE(first.error) << first.error.Text();
    EXPECT_EQ(first.path, f.cache / ("thumbnail/" + task::CacheName(image->Path)));
    const img::ImageResult decoded = img::MakeThumbnail(first.path);
    ASSERT_FALSE(decoded.error);
    EXPECT_EQ(decoded.image.width, 400u);
    EXPECT_EQ(decoded.image.height, 300u);
    // Kept for the life of the record, even when the file goes.
    std::filesystem::remove(first.path);
    EXPECT_EQ(image->ThumbnailImagePath().path, first.path);
}

TEST(ThumbnailImagePath, AFailureIsReportedAndTriedAgainEachTime) {
    Fixture f;
    const auto image = f.Image("broken.png", FakePng("", 50));
    const std::scoped_lock lock(*image);
    EXPECT_TRUE(image->ThumbnailImagePath().error);
    EXPECT_TRUE(image->ThumbnailImagePath().error);
    const img::BytesResult png = img::PNGImageToBytes(Gradient(20, 10));
    WriteFile(image->Path, std::string(png.bytes.begin(), png.bytes.end()));
    EXPECT_FALSE(image->ThumbnailImagePath().error);
}

}  // namespace
