// Compressing and restoring one image, with fake tools standing in for the
// real ones so that every outcome can be provoked.
#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/img/thumbnail.hpp"
#include "app/task/cache.hpp"
#include "app/task/content_store.hpp"
#include "app/task/file_follow.hpp"
#include "app/task/keep_job.hpp"
#include "app/util/sys.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_pipe.hpp"

namespace {

// Where the image's original is now, read under its lock.
std::string OriginalOf(task::TaskImage& image) {
    const util::MutexLock lock(image.Lock());
    return image.OriginalImagePath();
}

using testing_support::FakeTools;
using testing_support::PaddedImage;
using testing_support::PaddedJpeg;
using testing_support::PaddedPng;
using testing_support::PngChunk;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A real 8x8 PNG, with a colour chunk if named, and padding behind it that a
// fake tool keeping the first `valid` bytes cuts off.
PaddedImage Png(const std::string& colourChunk, std::size_t padding) {
    return PaddedPng(padding, colourChunk.empty() ? "" : PngChunk(colourChunk, std::string(4, '\1')));
}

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
    task::Cache layout{cache.Path().string()};
    FakeTools tools;

    // The compression's error; NotSmaller reads "COMPRESS_LARGER", as the
    // log writes it, and AlreadyCompressed "already compressed".
    util::Error Compress(task::TaskImage& image) const {
        const task::CompressionReport report = image.Compress(layout, tools.Runner());
        if (report.outcome == task::Outcome::Failed) return report.detail;
        if (report.outcome == task::Outcome::NotSmaller) return util::Error("COMPRESS_LARGER");
        if (report.outcome == task::Outcome::AlreadyCompressed) return util::Error("already compressed");
        return util::Error();
    }
    // Why the compression failed; None when it did not.
    task::FailureReason Reason(task::TaskImage& image) const {
        const task::CompressionReport report = image.Compress(layout, tools.Runner());
        return report.outcome == task::Outcome::Failed ? report.reason : task::FailureReason::None;
    }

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
    EXPECT_EQ(OriginalOf(*first), "/a.png");
    EXPECT_EQ(first->CompressedImagePath(), "");
}

TEST(Compress, RunsTheToolsOfTheFormatAndKeepsASmallerResult) {
    const struct {
        std::string name;
        PaddedImage sample;
        std::string runs;
    } cases[] = {
        {"colour.png", Png("gAMA", 400), "pngquant-mod\nadvdef\n"},
        {"iccp.png", Png("iCCP", 400), "pngquant-mod\nadvdef\n"},
        {"plain.png", Png("", 400), "pngquant-mod\nadvpng\n"},
        {"wrong-case.png", Png("sRGb", 400), "pngquant-mod\nadvpng\n"},
        {"photo.jpg", PaddedJpeg(400), "cjpeg-mod\n"},
        {"named-png-is-jpeg.png", PaddedJpeg(400), "cjpeg-mod\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(c.sample.valid);
        const std::string& content = c.sample.bytes;
        const auto image = f.Image(c.name, content);
        ASSERT_FALSE(f.Compress(*image)) << c.name;
        EXPECT_EQ(f.tools.Runs(), c.runs);
        EXPECT_TRUE(image->IsCompressed());
        EXPECT_EQ(image->CompressedSize.load(), c.sample.valid);
        EXPECT_EQ(ReadFile(image->Path), content.substr(0, c.sample.valid));
        EXPECT_EQ(image->CompressedImagePath(), image->Path);
        // Kept by its content, wherever the image lives.
        const std::string backup = OriginalOf(*image);
        EXPECT_EQ(backup.rfind(f.cache / "originals/", 0), 0u) << backup;
        EXPECT_EQ(ReadFile(backup), content);
        EXPECT_EQ(Strays(f.images, {c.name}), std::vector<std::string>{});
        EXPECT_EQ(f.Compress(*image).Text(), "already compressed");
        EXPECT_EQ(ReadFile(image->Path), content.substr(0, c.sample.valid));
    }
}

TEST(Compress, RunsPngquantOnOneThreadForASmallPicture) {
    Fixture f;
    const PaddedImage sample = Png("", 400);
    f.tools.AddShrinking(sample.valid);
    const std::string threads = f.tools.Dir() / "threads";
    f.tools.Add("pngquant-mod", "printf '%s\\n' \"${OMP_NUM_THREADS-unset}\" > '" + threads + "'; head -c " +
                                    std::to_string(sample.valid) +
                                    " \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
    ::unsetenv("OMP_NUM_THREADS");
    const auto image = f.Image("a.png", sample.bytes);
    ASSERT_FALSE(f.Compress(*image));
    EXPECT_EQ(ReadFile(threads), "1\n");
}

TEST(Compress, RefusesFormatsItDoesNotCompressWithoutTouchingTheCache) {
    const struct {
        std::string name, content, error;
    } cases[] = {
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
        EXPECT_EQ(f.Compress(*image).Text(), c.error);
        EXPECT_EQ(f.tools.Runs(), "");
        EXPECT_FALSE(std::filesystem::exists(f.cache / "backup"));
        EXPECT_EQ(ReadFile(image->Path), c.content);
    }
    Fixture f;
    const auto missing = task::NewTaskImage(f.images / "gone.png", 10);
    EXPECT_EQ(f.Reason(*missing), task::FailureReason::Missing);
    // A pipe in the image's place answers nothing and must not hold us up.
    ASSERT_EQ(::mkfifo((f.images / "pipe.png").c_str(), 0600), 0);
    const auto pipe = task::NewTaskImage(f.images / "pipe.png", 10);
    EXPECT_EQ(f.Compress(*pipe).Text(), "not supported format: ");
    EXPECT_EQ(f.Reason(*pipe), task::FailureReason::NotAnImage);
}

TEST(Compress, PutsNothingInPlaceWhenTheResultIsNotSmaller) {
    const struct {
        std::string name;
        int keep;
    } cases[] = {
        {"same size", 100000},  // head -c keeps the whole file
        {"larger", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string content = Png("", 300).bytes;
        const auto image = f.Image("a.png", content);
        if (c.keep > 0) {
            f.tools.AddShrinking(c.keep);
        } else {
            // A tool that makes the file bigger.
            f.tools.AddShrinking(1);
            f.tools.Add("pngquant-mod", "cat \"$1\" \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
        }
        EXPECT_EQ(f.Compress(*image).Text(), "COMPRESS_LARGER");
        EXPECT_FALSE(image->IsCompressed());
        // A palette no smaller sends the original through the deflate step
        // alone, which here leaves it as it was.
        EXPECT_EQ(image->CompressedSize.load(), static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(ReadFile(image->Path), content);
        EXPECT_EQ(image->CompressedImagePath(), "");
        EXPECT_EQ(OriginalOf(*image), image->Path);
        EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
    }
}

// The file's own sizes, before and after: a result that was thrown away
// (larger, or a tool that failed) leaves the file at its size.
TEST(CompressionReport, TellsHowTheFileEndedAndItsSizesBeforeAndAfter) {
    const PaddedImage sample = Png("", 300);
    const auto size = static_cast<std::int64_t>(sample.bytes.size());
    const auto valid = static_cast<std::int64_t>(sample.valid);
    const std::string doubling = "cat \"$1\" \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"";
    const struct {
        std::string name, pngquant;
        task::Outcome outcome;
        task::FailureReason reason;
        std::int64_t after;
    } cases[] = {
        {"smaller", "", task::Outcome::Compressed, task::FailureReason::None, valid},
        {"larger", doubling, task::Outcome::NotSmaller, task::FailureReason::NotSmaller, size},
        {"tool fails", "exit 25", task::Outcome::Failed, task::FailureReason::ToolFailed, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(sample.valid);
        if (!c.pngquant.empty()) f.tools.Add("pngquant-mod", c.pngquant);
        const auto image = f.Image("a.png", sample.bytes);
        const task::CompressionReport report = image->Compress(f.layout, f.tools.Runner());
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.sizes.before, size);
        EXPECT_EQ(report.sizes.after, c.after);
        EXPECT_EQ(static_cast<std::int64_t>(ReadFile(image->Path).size()), c.after);
        if (c.outcome != task::Outcome::Compressed) continue;
        // Asked again, it is one of our results already, of the same sizes.
        const task::CompressionReport again = image->Compress(f.layout, f.tools.Runner());
        EXPECT_EQ(again.outcome, task::Outcome::AlreadyCompressed);
        EXPECT_EQ(again.sizes.before, size);
        EXPECT_EQ(again.sizes.after, valid);
    }
}

TEST(Compress, KeepsAResultOnlyWhenSmallerThanBothTheIncludedAndTheCompressedFile) {
    const PaddedImage now = Png("", 0);  // nothing for the tool to cut off
    const struct {
        std::string name;
        std::int64_t sizeAtInclusion;
    } cases[] = {
        // The file was larger when it was included: the result is no smaller
        // than the bytes that were actually compressed.
        {"replaced by a smaller file", 100000},
        // The file has grown since: the result is no smaller than it was then.
        {"grown since inclusion", now.valid - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(now.valid);
        const std::string path = f.images / "a.png";
        WriteFile(path, now.bytes);
        const auto image = task::NewTaskImage(path, c.sizeAtInclusion);
        EXPECT_EQ(f.Compress(*image).Text(), "COMPRESS_LARGER");
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(path), now.bytes);
    }
}

TEST(Compress, AFailingOrKilledToolLeavesTheOriginalAndNoTemporaryFile) {
    const struct {
        std::string name, tool, body;
    } cases[] = {
        {"pngquant exit status", "pngquant-mod", "exit 25"},
        {"advpng warning", "advpng", "echo 'warning' >&2"},
        {"killed halfway", "pngquant-mod", "printf 'garbage' > \"$1\"; kill -9 $$"},
        {"scribbles then fails", "advpng", "printf 'x' > \"$3\"; exit 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const PaddedImage sample = Png("", 300);
        f.tools.AddShrinking(sample.valid);
        f.tools.Add(c.tool, c.body);
        const auto image = f.Image("a.png", sample.bytes);
        const util::Error error = f.Compress(*image);
        EXPECT_TRUE(error);
        EXPECT_NE(error.Text(), "COMPRESS_LARGER");
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), sample.bytes);
        EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
    }
}

TEST(Compress, AToolPastItsTimeLimitIsStoppedWithItsGroupAndLeavesTheOriginal) {
    // The service's rule gives any picture several seconds; this one a little
    // over a second, different for each tool.
    const auto rule = [](img::ImageSize picture) {
        // The samples are 8x8: a rule given another size makes every run fail.
        if (picture != img::ImageSize{8, 8}) return img::TimeLimits{};
        using std::chrono::milliseconds;
        return img::TimeLimits{milliseconds(1000), milliseconds(1100), milliseconds(1200), milliseconds(1300)};
    };
    const struct {
        std::string tool, scribble, error;
        PaddedImage sample;
    } cases[] = {
        {"pngquant-mod", "printf 'x' > \"$1\"", "pngquant-mod ran longer than 1 s and was stopped", Png("", 300)},
        {"advpng", "printf 'x' > \"$3\"", "advpng ran longer than 1.1 s and was stopped", Png("", 300)},
        {"advdef", "printf 'x' > \"$3\"", "advdef ran longer than 1.2 s and was stopped", Png("gAMA", 300)},
        {"cjpeg-mod", "printf 'x'", "cjpeg-mod ran longer than 1.3 s and was stopped", PaddedJpeg(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const TempDir images;
        const TempDir cache;
        const task::Cache layout{cache.Path().string()};
        const FakeTools tools(rule);
        tools.AddShrinking(c.sample.valid);
        testing_support::ToolPipe pids;
        tools.Add(c.tool, c.scribble + "; sleep 120 & " + pids.Tell("$$ $!") + "; wait");
        WriteFile(images / "a.png", c.sample.bytes);
        const auto image = task::NewTaskImage(images / "a.png", static_cast<std::int64_t>(c.sample.bytes.size()));

        const task::CompressionReport report = image->Compress(layout, tools.Runner());
        ASSERT_EQ(report.outcome, task::Outcome::Failed);
        EXPECT_EQ(report.detail.Text(), c.error);
        EXPECT_EQ(report.reason, task::FailureReason::ToolTimedOut);
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), c.sample.bytes);
        EXPECT_EQ(Strays(images, {"a.png"}), std::vector<std::string>{});
        // Told before the run ended, if the tool got that far within its time.
        const std::optional<std::string> told = pids.ReadLine(std::chrono::seconds(5));
        ASSERT_TRUE(told.has_value()) << "the limit passed before the tool had started its child";
        pid_t tool = 0;
        pid_t child = 0;
        ASSERT_EQ(std::sscanf(told->c_str(), "%d %d", &tool, &child), 2) << *told;
        EXPECT_TRUE(testing_support::ProcessEnds(tool, std::chrono::seconds(10)));
        EXPECT_TRUE(testing_support::ProcessEnds(child, std::chrono::seconds(10)));
        ::kill(child, SIGKILL);
    }
}

TEST(Compress, RefusesAToolResultThatIsNotTheWholePicture) {
    Fixture f;
    const PaddedImage png = Png("", 3000);
    const PaddedImage jpeg = PaddedJpeg(3000);
    const std::string headerOnly = std::string(testing_support::kPngSignature) +
                                   PngChunk("IHDR", std::string("\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0", 13)) +
                                   PngChunk("IEND", "");
    WriteFile(f.images / "header-only", headerOnly);
    WriteFile(f.images / "four-by-four", testing_support::PhotoPng(4, 4));
    WriteFile(f.images / "a-jpeg", jpeg.bytes.substr(0, jpeg.valid));
    const std::string out = "\"${2#--output=}\"";
    const struct {
        std::string name, tool, body;
        const PaddedImage& sample;
    } cases[] = {
        {"random bytes", "pngquant-mod", "head -c 500 /dev/urandom > " + out, png},
        {"random bytes behind a signature", "pngquant-mod",
         "{ printf '\\211PNG\\r\\n\\032\\n'; head -c 500 /dev/urandom; } > " + out, png},
        {"cut short", "pngquant-mod", "head -c " + std::to_string(png.valid - 30) + " \"$1\" > " + out, png},
        {"empty", "pngquant-mod", ": > " + out, png},
        {"a header and no picture", "pngquant-mod", "cp '" + (f.images / "header-only") + "' " + out, png},
        {"another size", "pngquant-mod", "cp '" + (f.images / "four-by-four") + "' " + out, png},
        {"another format", "pngquant-mod", "cp '" + (f.images / "a-jpeg") + "' " + out, png},
        {"jpeg cut short", "cjpeg-mod", "head -c " + std::to_string(jpeg.valid - 30) + " \"$8\"", jpeg},
        {"jpeg of random bytes", "cjpeg-mod", "printf '\\377\\330\\377'; head -c 500 /dev/urandom", jpeg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.tools.AddShrinking(c.sample.valid);
        f.tools.Add(c.tool, c.body);
        const std::string name = &c.sample == &png ? "a.png" : "a.jpg";
        const auto image = f.Image(name, c.sample.bytes);
        const util::Error error = f.Compress(*image);
        EXPECT_EQ(error.Text().rfind("compressed file is no good: ", 0), 0u) << error.Text();
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), c.sample.bytes);
        std::filesystem::remove(image->Path);
    }
    EXPECT_EQ(Strays(f.images, {"header-only", "four-by-four", "a-jpeg"}), std::vector<std::string>{});
}

TEST(Compress, TakesAnOriginalWithTheSmallDamageCamerasLeave) {
    Fixture f;
    const std::string clean = testing_support::PhotoJpeg(8, 8, 90);
    // Stray bytes before the first marker after the header segment: libjpeg
    // warns and reads on.
    const std::string damaged = clean.substr(0, 20) + std::string(2, '\0') + clean.substr(20) + std::string(500, 'j');
    WriteFile(f.images / "clean.jpg", clean);
    f.tools.AddShrinking(1);
    f.tools.Add("cjpeg-mod", "cat '" + (f.images / "clean.jpg") + "'");
    const auto image = f.Image("camera.jpg", damaged);
    EXPECT_FALSE(f.Compress(*image)) << "refused";
    EXPECT_EQ(ReadFile(image->Path), clean);
}

TEST(Compress, AnEditMadeWhileTheToolsRunWins) {
    const PaddedImage sample = Png("", 300);
    const std::string edit = PaddedPng(10).bytes;
    const struct {
        std::string name, during;
    } cases[] = {
        {"written in place", "cat '{edit}' > '{image}'"},
        {"saved beside and renamed over", "cp '{edit}' '{image}.new' && mv '{image}.new' '{image}'"},
        {"touched only", "touch -d '2001-01-01' '{image}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tools.AddShrinking(sample.valid);
        const auto image = f.Image("a.png", sample.bytes);
        WriteFile(f.images / "edit", edit);
        std::string during = c.during;
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{edit}", f.images / "edit"}, {"{image}", image->Path}}) {
            for (auto at = during.find(name); at != std::string::npos; at = during.find(name)) {
                during.replace(at, name.size(), value);
            }
        }
        f.tools.Add("advpng", during);
        const std::string expected = c.name == "touched only" ? sample.bytes : edit;
        EXPECT_EQ(f.Compress(*image).Text(), image->Path + ": changed while it was compressed");
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), expected);
        EXPECT_EQ(Strays(f.images, {"a.png", "edit"}), std::vector<std::string>{});
    }
}

TEST(Compress, NeverWritesThroughAPathThatNoLongerNamesTheIncludedFile) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    WriteFile(f.images / "elsewhere.jpg", sample.bytes);
    WriteFile(f.images / "real.jpg", sample.bytes);

    // Included as a file, then swapped for a link to a file elsewhere.
    const auto swapped = f.Image("swapped.jpg", sample.bytes);
    std::filesystem::remove(swapped->Path);
    std::filesystem::create_symlink(f.images / "elsewhere.jpg", swapped->Path);
    EXPECT_NE(f.Compress(*swapped).Text().find("symbolic link"), std::string::npos);

    // Included as a link, then pointed at another file.
    struct stat real {};
    ASSERT_EQ(::stat((f.images / "real.jpg").c_str(), &real), 0);
    std::filesystem::create_symlink(f.images / "real.jpg", f.images / "link.jpg");
    const auto linked =
        task::NewTaskImage(f.images / "link.jpg", static_cast<std::int64_t>(sample.bytes.size()),
                           task::RegisteredFile{task::PathKind::Link, static_cast<std::uint64_t>(real.st_dev),
                                                static_cast<std::uint64_t>(real.st_ino)});
    std::filesystem::remove(f.images / "link.jpg");
    std::filesystem::create_symlink(f.images / "elsewhere.jpg", f.images / "link.jpg");
    EXPECT_NE(f.Compress(*linked).Text().find("another file"), std::string::npos);

    EXPECT_EQ(f.tools.Runs(), "");
    EXPECT_EQ(ReadFile(f.images / "elsewhere.jpg"), sample.bytes);
    EXPECT_EQ(ReadFile(f.images / "real.jpg"), sample.bytes);
}

// In a folder others may write to, a working copy beside the image could be
// swapped for a link or a file of theirs while the tools run: the tools
// therefore work in the cache's private folder, and the one file we make
// beside the image is written through its descriptor and committed only if
// its name still holds it.
TEST(Compress, TheToolsNeverWorkInTheImagesFolder) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    const std::string seen = f.cache / "seen-by-tool";
    f.tools.Add("cjpeg-mod", "echo \"$8\" > '" + seen + "'; head -c " + std::to_string(sample.valid) + " \"$8\"");
    const auto image = f.Image("a.jpg", sample.bytes);
    ASSERT_FALSE(f.Compress(*image));
    std::string workedOn = ReadFile(seen);
    workedOn.pop_back();
    EXPECT_EQ(workedOn.rfind(f.cache / "work/.velk-", 0), 0u) << workedOn;
    EXPECT_EQ(ReadFile(image->Path), sample.bytes.substr(0, sample.valid));
}

TEST(SiblingTempFile, CommitsOnlyWhatItWroteItself) {
    const TempDir dir;
    WriteFile(dir / "image.jpg", "the image");
    const util::Result<task::FileLocation> where = task::LocateFile(dir / "image.jpg");
    ASSERT_TRUE(where);
    struct stat like {};
    ASSERT_EQ(::stat((dir / "image.jpg").c_str(), &like), 0);
    util::Result<task::SiblingTempFile> copy = task::SiblingTempFile::CreateIn(*where);
    ASSERT_TRUE(copy);
    WriteFile(dir / "source", "ours");
    const util::Result<util::Fd> source = util::sys::Open(dir / "source", O_RDONLY);
    ASSERT_FALSE(copy->CopyFrom(source->Get(), "source"));
    // Someone else's file takes the copy's name.
    WriteFile(dir / "theirs", "theirs");
    std::filesystem::rename(dir / "theirs", dir / copy->Name());
    const util::Error refused = copy->CommitOver(*where, like);
    EXPECT_NE(refused.Text().find("replaced by another file"), std::string::npos) << refused.Text();
    EXPECT_EQ(ReadFile(dir / "image.jpg"), "the image");
}

// The service and "velk compress" on one folder at once: one of them
// compresses each image, the other finds it compressed.
TEST(Compress, TwoCompressionsOfOneFileAtOnceRunTheToolsOnce) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    testing_support::ToolPipe started, finish;
    f.tools.Add("cjpeg-mod", started.Tell("started") + "; " + finish.Await() + "; head -c " +
                                 std::to_string(sample.valid) + " \"$8\"");
    const auto first = f.Image("a.jpg", sample.bytes);
    const auto second = task::NewTaskImage(first->Path, first->OriginalSize);
    const testing_support::LogCapture log;
    std::thread one([&] { EXPECT_FALSE(f.Compress(*first)); });
    EXPECT_EQ(started.ReadLine(), "started");
    util::Error secondOutcome;
    std::thread two([&] { secondOutcome = f.Compress(*second); });
    // The second waits for the first to be done with the file.
    EXPECT_TRUE(log.WaitForCount(first->Path + ": locked by another compression, waiting", 1, std::chrono::seconds(10)))
        << log.Text();
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\n");
    finish.Send();
    one.join();
    two.join();
    EXPECT_EQ(secondOutcome.Text(), "already compressed");
    EXPECT_TRUE(second->IsCompressed());
    EXPECT_EQ(OriginalOf(*second), OriginalOf(*first));
    EXPECT_EQ(f.tools.Runs(), "cjpeg-mod\n");
    EXPECT_EQ(ReadFile(first->Path), sample.bytes.substr(0, sample.valid));
}

TEST(Compress, KeepsTheImagesPermissionBitsAndModificationTime) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    const std::string& content = sample.bytes;
    const auto image = f.Image("photo.jpg", content);
    ::chmod(image->Path.c_str(), 0640);
    const struct timespec old[2] = {{1000000000, 0}, {1234567890, 123456789}};
    ::utimensat(AT_FDCWD, image->Path.c_str(), old, 0);

    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        struct stat status {};
        ASSERT_EQ(::stat(image->Path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
        EXPECT_EQ(status.st_mtim.tv_nsec, 123456789);
    };
    ASSERT_FALSE(f.Compress(*image));
    check("compressed");
    ASSERT_FALSE(image->Restore());
    check("restored");
    EXPECT_EQ(ReadFile(image->Path), content);
}

TEST(Compress, KeepsTheImagesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    const auto image = f.Image("theirs.jpg", sample.bytes);
    ASSERT_EQ(::chown(image->Path.c_str(), 65534, 65534), 0);
    const auto owner = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(image->Path.c_str(), &status), 0);
        return std::pair{status.st_uid, status.st_gid};
    };
    ASSERT_FALSE(f.Compress(*image));
    EXPECT_EQ(owner(), (std::pair<uid_t, gid_t>{65534, 65534}));
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(owner(), (std::pair<uid_t, gid_t>{65534, 65534}));
}

TEST(Compress, ThroughALinkReplacesTheFileAndKeepsTheLink) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    const std::string& content = sample.bytes;
    WriteFile(f.images / "real.jpg", content);
    std::filesystem::create_symlink(f.images / "real.jpg", f.images / "link.jpg");
    struct stat real {};
    ASSERT_EQ(::stat((f.images / "real.jpg").c_str(), &real), 0);
    const auto image =
        task::NewTaskImage(f.images / "link.jpg", static_cast<std::int64_t>(content.size()),
                           task::RegisteredFile{task::PathKind::Link, static_cast<std::uint64_t>(real.st_dev),
                                                static_cast<std::uint64_t>(real.st_ino)});
    ASSERT_FALSE(f.Compress(*image));
    EXPECT_TRUE(std::filesystem::is_symlink(f.images / "link.jpg"));
    EXPECT_EQ(ReadFile(f.images / "real.jpg"), content.substr(0, sample.valid));
    ASSERT_FALSE(image->Restore());
    EXPECT_TRUE(std::filesystem::is_symlink(f.images / "link.jpg"));
    EXPECT_EQ(ReadFile(f.images / "real.jpg"), content);
}

TEST(Compress, NamesItsWorkingCopyForThisProcess) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    const auto image = f.Image("photo.jpg", sample.bytes);
    ASSERT_FALSE(f.Compress(*image));
    const std::string workedOn =
        std::filesystem::path(testing_support::Lines(f.tools.Args("cjpeg-mod")).back()).filename();
    EXPECT_EQ(workedOn.rfind(".velk-" + std::to_string(::getpid()) + "-", 0), 0u) << workedOn;
    EXPECT_TRUE(task::IsWorkingCopyName(workedOn));
    EXPECT_FALSE(task::IsStaleWorkingCopy(workedOn));
}

// Every file under dir (its subfolders' too), by path, with its size.
std::map<std::string, std::uintmax_t> FilesUnder(const std::filesystem::path& dir) {
    std::map<std::string, std::uintmax_t> files;
    if (!std::filesystem::exists(dir)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().string()] = entry.file_size();
    }
    return files;
}

TEST(Compress, AnEarlierImagesResultInTheReusedWorkingFileNeverBecomesTheNextOnes) {
    Fixture f;
    // The first image's tool puts its result in the working file's place
    // (a new file renamed over it, as advpng and pngquant-mod do).
    const PaddedImage first = Png("", 300);
    f.tools.AddShrinking(first.valid);
    const auto image = f.Image("a.png", first.bytes);
    ASSERT_FALSE(f.Compress(*image));
    ASSERT_EQ(ReadFile(image->Path), first.bytes.substr(0, first.valid));
    // The same picture with more behind it, its tools doing nothing: what
    // they leave is its own bytes, never the smaller result of the same
    // picture that the working file held last.
    const PaddedImage second = Png("", 600);
    ASSERT_EQ(second.bytes.substr(0, second.valid), first.bytes.substr(0, first.valid));
    f.tools.Add("pngquant-mod", "exit 0");
    const auto next = f.Image("b.png", second.bytes);
    EXPECT_EQ(f.Compress(*next).Text(), "COMPRESS_LARGER");
    EXPECT_FALSE(next->IsCompressed());
    EXPECT_EQ(ReadFile(next->Path), second.bytes);
}

TEST(Compress, LeavesNoCopyOfTheImageInTheWorkFolder) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "tool failed" : "compressed");
        Fixture f;
        const PaddedImage sample = Png("", 300);
        f.tools.AddShrinking(sample.valid);
        if (fails) f.tools.Add("advpng", "exit 1");
        const auto image = f.Image("a.png", sample.bytes);
        EXPECT_EQ(static_cast<bool>(f.Compress(*image)), fails);
        // The thread's working file stays for its next image, empty.
        for (const auto& [path, size] : FilesUnder(f.cache / "work")) EXPECT_EQ(size, 0u) << path;
    }
}

TEST(Compress, AThreadsOwnWorkFolderGoesWithTheThread) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    const auto image = f.Image("photo.jpg", sample.bytes);
    util::Error error("not run");
    std::size_t whileRunning = 0;
    std::thread worker([&] {
        error = f.Compress(*image);
        whileRunning = static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(f.cache / "work"),
                                                              std::filesystem::directory_iterator()));
    });
    worker.join();
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(whileRunning, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(f.cache / "work"));
    EXPECT_EQ(ReadFile(image->Path), sample.bytes.substr(0, sample.valid));
}

TEST(Compress, FailsWhenTheOriginalCannotBeKeptSafely) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    const std::string& content = sample.bytes;
    const auto image = f.Image("photo.jpg", content);
    std::filesystem::create_directory(f.cache / "originals");
    ::chmod((f.cache / "originals").c_str(), 0777);
    EXPECT_NE(f.Compress(*image).Text().find("writable by others"), std::string::npos);
    EXPECT_EQ(f.tools.Runs(), "");
    EXPECT_EQ(ReadFile(image->Path), content);

    ::chmod((f.cache / "originals").c_str(), 0700);
    // A link where the original goes is replaced, never written through: the
    // copy is made beside it and renamed over it.
    std::filesystem::create_symlink(f.images / "victim", f.cache / "originals/link");
    const std::string kept =
        f.cache / ("originals/" + task::SumOpenFile(util::sys::Open(image->Path, O_RDONLY)->Get(), "")->hash);
    std::filesystem::rename(f.cache / "originals/link", kept);
    EXPECT_FALSE(f.Compress(*image));
    EXPECT_FALSE(std::filesystem::exists(f.images / "victim"));
    EXPECT_FALSE(std::filesystem::is_symlink(kept));
    EXPECT_EQ(ReadFile(kept), content);
    EXPECT_EQ(OriginalOf(*image), kept);
}

TEST(Restore, PutsTheOriginalBackAndAllowsANewCompression) {
    Fixture f;
    const PaddedImage sample = Png("sRGB", 300);
    f.tools.AddShrinking(sample.valid);
    const std::string& content = sample.bytes;
    const auto image = f.Image("a.png", content);
    EXPECT_EQ(image->Restore().Text(), "not compressed");
    ASSERT_FALSE(f.Compress(*image));
    ASSERT_FALSE(image->Restore());
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize.load(), 0);
    EXPECT_EQ(ReadFile(image->Path), content);
    EXPECT_EQ(image->Restore().Text(), "not compressed");
    // The second compression starts from the original and keeps it again.
    std::filesystem::remove_all(f.cache / "originals");
    f.tools.AddShrinking(sample.valid + 5);
    ASSERT_FALSE(f.Compress(*image));
    EXPECT_EQ(ReadFile(image->Path), content.substr(0, sample.valid + 5));
    EXPECT_EQ(ReadFile(OriginalOf(*image)), content);
    EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
}

TEST(Restore, KeepsTheImageCompressedWhenTheBackupIsGone) {
    Fixture f;
    const PaddedImage sample = Png("", 300);
    f.tools.AddShrinking(sample.valid);
    const auto image = f.Image("a.png", sample.bytes);
    ASSERT_FALSE(f.Compress(*image));
    std::filesystem::remove(OriginalOf(*image));
    EXPECT_TRUE(image->Restore());
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize.load(), sample.valid);
}

// Each step that writes a file fails in turn, as a full or broken disk makes
// it fail: the image stays whole and as it was, nothing is left beside it,
// and the next attempt succeeds.
struct InjectedCase {
    std::string name;
    util::sys::Call call;
    std::string pathPart;  // ".velk-": a working copy, in the cache or beside the image
    std::string operation;
};

const InjectedCase kWriteSteps[] = {
    {"original kept: opened", util::sys::Call::Open, "/originals/", "open"},
    {"original kept: written", util::sys::Call::Write, "/originals/", "write"},
    {"original kept: flushed", util::sys::Call::Fsync, "/originals/", "fsync"},
    {"working copy opened", util::sys::Call::Open, ".velk-", "open"},
    {"working copy written", util::sys::Call::Write, ".velk-", "write"},
    {"working copy flushed", util::sys::Call::Fsync, ".velk-", "fsync"},
    {"working copy renamed", util::sys::Call::Rename, ".velk-", "rename"},
};

// Steps only a compression takes: the kept original and the new record,
// made in the worker's own folder, linked into place.
const InjectedCase kLinkSteps[] = {
    {"original kept: linked into place", util::sys::Call::Link, "/originals/", "link"},
    {"result recorded: linked into place", util::sys::Call::Link, "/results/", "link"},
};

TEST(Compress, AFailingWriteStepLeavesTheImageAsItWas) {
    std::vector<InjectedCase> steps(std::begin(kWriteSteps), std::end(kWriteSteps));
    steps.insert(steps.end(), std::begin(kLinkSteps), std::end(kLinkSteps));
    for (const auto& c : steps) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const PaddedImage sample = Png("", 300);
        f.tools.AddShrinking(sample.valid);
        const auto image = f.Image("a.png", sample.bytes);
        {
            const util::sys::InjectedFailure failure(c.call, EIO, c.pathPart);
            const util::Error error = f.Compress(*image);
            EXPECT_EQ(error.Text().rfind(c.operation + " ", 0), 0u) << error.Text();
            EXPECT_NE(error.Text().find("input/output error"), std::string::npos) << error.Text();
            EXPECT_GE(failure.Hits(), 1);
        }
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), sample.bytes);
        EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
        EXPECT_FALSE(f.Compress(*image));
        EXPECT_EQ(ReadFile(image->Path), sample.bytes.substr(0, sample.valid));
    }
}

TEST(Restore, AFailingWriteStepKeepsTheImageCompressed) {
    for (const auto& c : kWriteSteps) {
        // A restore reads the kept original and writes only the working copy.
        if (c.pathPart == "/originals/" && c.call != util::sys::Call::Open) continue;
        SCOPED_TRACE(c.name);
        Fixture f;
        const PaddedImage sample = Png("", 300);
        f.tools.AddShrinking(sample.valid);
        const auto image = f.Image("a.png", sample.bytes);
        ASSERT_FALSE(f.Compress(*image));
        const std::string compressed = ReadFile(image->Path);
        {
            const util::sys::InjectedFailure failure(c.call, EIO, c.pathPart);
            const util::Error error = image->Restore();
            EXPECT_EQ(error.Text().rfind(c.operation + " ", 0), 0u) << error.Text();
            EXPECT_GE(failure.Hits(), 1);
        }
        EXPECT_TRUE(image->IsCompressed());
        EXPECT_EQ(ReadFile(image->Path), compressed);
        EXPECT_EQ(Strays(f.images, {"a.png"}), std::vector<std::string>{});
        EXPECT_FALSE(image->Restore());
        EXPECT_EQ(ReadFile(image->Path), sample.bytes);
    }
}

TEST(LockOrder, RestoreWaitsForARunningCompression) {
    Fixture f;
    const PaddedImage sample = PaddedJpeg(300);
    f.tools.AddShrinking(sample.valid);
    testing_support::ToolPipe started, finish;
    // The tool tells it has started, then runs until the test lets it finish.
    f.tools.Add("cjpeg-mod", started.Tell("started") + "; " + finish.Await() + "; head -c " +
                                 std::to_string(sample.valid) + " \"$8\"");
    const auto image = f.Image("a.jpg", sample.bytes);
    const testing_support::LogCapture log;
    std::thread compression([&] { EXPECT_FALSE(f.Compress(*image)); });
    EXPECT_EQ(started.ReadLine(), "started");
    std::atomic<bool> restored{false};
    util::Error restoreError;
    std::thread restore([&] {
        restoreError = image->Restore();
        restored = true;
    });
    // The restore waits for the image's lock; without it, it would have
    // found nothing compressed and returned.
    EXPECT_TRUE(log.WaitForCount(image->Path + ": busy, the restore waits for it", 1, std::chrono::seconds(10)))
        << log.Text();
    EXPECT_FALSE(restored.load()) << "the restore did not wait for the compression";
    finish.Send();
    compression.join();
    restore.join();
    // It then undid the compression.
    EXPECT_FALSE(restoreError) << restoreError.Text();
    EXPECT_EQ(ReadFile(image->Path), sample.bytes);
}

// A width x height RGB PNG of grey levels running through the pixels, each
// sample keeping only the bits of mask.
std::string GradientPng(std::uint32_t width, std::uint32_t height, std::uint8_t mask = 0xFF) {
    std::vector<std::uint8_t> samples(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i % 251) & mask;
    return testing_support::EncodePng({.width = width, .height = height, .samples = std::move(samples)});
}

TEST(ThumbnailImagePath, MakesTheThumbnailOnceFromTheOriginal) {
    Fixture f;
    // The original keeps the high bits of each sample only, the "compressed"
    // picture has them all: the same picture to the result check, but a
    // thumbnail of the one is not one of the other.
    WriteFile(f.images / "fine", GradientPng(800, 600));
    f.tools.AddShrinking(1);
    f.tools.Add("pngquant-mod", "cp '" + (f.images / "fine") + "' \"${2#--output=}\"");
    const auto image = f.Image("big.png", GradientPng(800, 600, 0xF0));
    ASSERT_FALSE(f.Compress(*image));

    const util::MutexLock lock(image->Lock());
    const util::Result<std::string> first = f.layout.Thumbnail(image->OriginalImagePath());
    ASSERT_TRUE(first) << first.Error().Text();
    // Named by the bytes it shows: the original's.
    const std::string originalHash =
        task::SumOpenFile(util::sys::Open(image->OriginalImagePath(), O_RDONLY)->Get(), "")->hash;
    EXPECT_EQ(*first, f.cache / ("thumbnails/" + originalHash + ".png"));
    const auto decoded = img::MakeThumbnail(*first);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 400u);
    EXPECT_EQ(decoded->height, 300u);
    const auto original = img::MakeThumbnail(image->OriginalImagePath());
    ASSERT_TRUE(original);
    EXPECT_EQ(decoded->pixels, original->pixels);
    // Kept for the life of the record, even when the file goes.
    std::filesystem::remove(*first);
    EXPECT_EQ(*f.layout.Thumbnail(image->OriginalImagePath()), *first);
}

TEST(ThumbnailImagePath, AFailureIsReportedAndTriedAgainEachTime) {
    Fixture f;
    const auto image = f.Image("broken.png", Png("", 50).bytes.substr(0, 60));
    const util::MutexLock lock(image->Lock());
    EXPECT_FALSE(f.layout.Thumbnail(image->OriginalImagePath()));
    EXPECT_FALSE(f.layout.Thumbnail(image->OriginalImagePath()));
    WriteFile(image->Path, GradientPng(20, 10));
    EXPECT_TRUE(f.layout.Thumbnail(image->OriginalImagePath()));
}

// Another run (a new record for the same path) takes the thumbnail made of
// the same bytes as it is, and makes a new one of anything else.
TEST(ThumbnailImagePath, IsReusedWhileItsSourceIsUnchanged) {
    Fixture f;
    const PaddedImage sample = Png("", 300);
    f.tools.AddShrinking(sample.valid);
    const auto first = f.Image("a.png", sample.bytes);
    std::string thumbnail;
    {
        const util::MutexLock lock(first->Lock());
        thumbnail = *f.layout.Thumbnail(first->OriginalImagePath());
    }
    WriteFile(thumbnail, "kept");  // tells a reused thumbnail from a new one
    const auto thumbnailOf = [&f](task::TaskImage& image) {
        const util::MutexLock lock(image.Lock());
        return ReadFile(*f.layout.Thumbnail(image.OriginalImagePath()));
    };

    EXPECT_EQ(thumbnailOf(*task::NewTaskImage(first->Path, first->OriginalSize)), "kept");
    // Compressed, it shows its backup: the same bytes.
    const auto compressed = task::NewTaskImage(first->Path, first->OriginalSize);
    ASSERT_FALSE(f.Compress(*compressed));
    EXPECT_EQ(thumbnailOf(*compressed), "kept");

    ASSERT_FALSE(compressed->Restore());
    WriteFile(first->Path, GradientPng(20, 10));
    EXPECT_NE(thumbnailOf(*task::NewTaskImage(first->Path, first->OriginalSize)), "kept");
}

// A thumbnail is in its place whole or not at all.
TEST(ThumbnailImagePath, AFailedWriteLeavesNoThumbnailBehind) {
    for (const util::sys::Call step : {util::sys::Call::Write, util::sys::Call::Fsync, util::sys::Call::Rename}) {
        Fixture f;
        const auto image = f.Image("a.png", GradientPng(20, 10));
        const util::MutexLock lock(image->Lock());
        {
            const util::sys::InjectedFailure failing(step, EIO, "/thumbnails/");
            EXPECT_FALSE(f.layout.Thumbnail(image->OriginalImagePath()));
            EXPECT_EQ(failing.Hits(), 1);
        }
        EXPECT_TRUE(std::filesystem::is_empty(f.cache / "thumbnails"));
        EXPECT_TRUE(f.layout.Thumbnail(image->OriginalImagePath()));
    }
}

// Keeping compressed accepts only our result as it is: anything else is
// refused, and its original stays where it was.
TEST(KeepJob, RefusesAllButOurResultWithItsOriginalKept) {
    const struct {
        std::string name;
        std::function<void(Fixture&, task::TaskImage&)> before;
        std::string refusal;
    } cases[] = {
        {"never compressed", [](Fixture&, task::TaskImage&) {}, "not compressed"},
        {"edited since",
         [](Fixture& f, task::TaskImage& image) {
             ASSERT_FALSE(f.Compress(image));
             WriteFile(image.Path, GradientPng(20, 10));
         },
         "changed since it was compressed"},
        {"kept already",
         [](Fixture& f, task::TaskImage& image) {
             ASSERT_FALSE(f.Compress(image));
             ASSERT_FALSE(task::KeepJob(image).Run(nullptr));
         },
         "already kept compressed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const PaddedImage sample = Png("", 300);
        f.tools.AddShrinking(sample.valid);
        const auto image = f.Image("a.png", sample.bytes);
        c.before(f, *image);
        const std::string onDisk = ReadFile(image->Path);
        const std::string original = OriginalOf(*image);
        const bool letGo = image->OriginalLetGo();

        EXPECT_EQ(task::KeepJob(*image).Run(nullptr).Text(), c.refusal);
        EXPECT_EQ(ReadFile(image->Path), onDisk);
        EXPECT_EQ(OriginalOf(*image), original);
        EXPECT_EQ(image->OriginalLetGo(), letGo);
        EXPECT_TRUE(letGo || std::filesystem::exists(original));
    }
}

}  // namespace

namespace look_again {

// What an image becomes when its file changed behind its back, looked at
// again: the state follows the file, and only a change of content counts.
TEST(LookAgain, TheRecordFollowsWhatWasDoneToTheFile) {
    const PaddedImage sample = PaddedJpeg(300);
    const std::string result = sample.bytes.substr(0, static_cast<std::size_t>(sample.valid));
    const struct {
        std::string name;
        std::function<void(const std::string&)> change;
        bool changed;
        bool compressed;
        std::int64_t originalSize;
    } cases[] = {
        {"nothing", [](const std::string&) {}, false, true, static_cast<std::int64_t>(sample.bytes.size())},
        {"touched",
         [](const std::string& path) {
             const struct timespec times[2] = {{UTIME_NOW, UTIME_NOW}, {1234567890, 0}};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         false, true, static_cast<std::int64_t>(sample.bytes.size())},
        {"the same bytes written again", [&](const std::string& path) { WriteFile(path, result); }, false, true,
         static_cast<std::int64_t>(sample.bytes.size())},
        {"the original put back by hand", [&](const std::string& path) { WriteFile(path, sample.bytes); }, true, false,
         static_cast<std::int64_t>(sample.bytes.size())},
        {"an edit saved over it", [&](const std::string& path) { WriteFile(path, result + "edited"); }, true, false,
         static_cast<std::int64_t>(result.size() + 6)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Fixture f;
        f.tools.AddShrinking(sample.valid);
        const auto image = f.Image("photo.jpg", sample.bytes);
        ASSERT_FALSE(f.Compress(*image));
        each.change(image->Path);
        {
            const util::MutexLock lock(image->Lock());
            EXPECT_EQ(task::LookAgain(*image, f.layout), each.changed);
            EXPECT_FALSE(task::LookAgain(*image, f.layout));  // once per change
        }
        EXPECT_EQ(image->IsCompressed(), each.compressed);
        EXPECT_EQ(image->OriginalSize.load(), each.originalSize);
        EXPECT_EQ(image->State(), each.compressed ? task::ImageState::Compressed : task::ImageState::Idle);
        // Whatever the file is now, a restore never writes over it unless it is our result.
        const std::string before = ReadFile(image->Path);
        const util::Error restored = image->Restore(f.layout);
        EXPECT_EQ(static_cast<bool>(restored), !each.compressed) << restored.Text();
        EXPECT_EQ(ReadFile(image->Path), each.compressed ? sample.bytes : before);
    }
}

// A restore forgets the path in the result's record, and a compression
// elsewhere of the same file is known again afterwards.
TEST(LookAgain, ARestoreForgetsItsPathInTheRecord) {
    const PaddedImage sample = PaddedJpeg(300);
    Fixture f;
    f.tools.AddShrinking(sample.valid);
    const auto image = f.Image("photo.jpg", sample.bytes);
    ASSERT_FALSE(f.Compress(*image));
    const task::FileSum result{sample.valid, [&] {
                                   const util::Result<util::Fd> file = util::sys::Open(image->Path, O_RDONLY);
                                   return task::SumOpenFile(file->Get(), image->Path)->hash;
                               }()};
    const task::ContentStore store(f.layout);
    EXPECT_EQ(store.ResultPaths(result), std::vector<std::string>{image->Path});
    ASSERT_FALSE(image->Restore(f.layout));
    EXPECT_EQ(store.ResultPaths(result), std::vector<std::string>{});
    EXPECT_FALSE(
        std::filesystem::exists(f.cache.Path() / "results" / std::to_string(sample.valid) / (result.hash + ".json")));
    // The original stays kept: a later compression finds it again.
    ASSERT_FALSE(f.Compress(*image));
    EXPECT_EQ(store.ResultPaths(result), std::vector<std::string>{image->Path});
}

}  // namespace look_again
