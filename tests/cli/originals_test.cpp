// Never losing an original, through "velk compress" as a user runs it: file
// names that are not UTF-8, records that cannot be trusted, images moved,
// renamed or linked after compression, edits after compression, long paths,
// and a cache written by an earlier velk. And letting originals go only when
// nothing needs them: after a restore, with "velk forget", with "velk cache -prune".
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cli/human_size.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const testing_support::PaddedImage kJpeg = testing_support::PaddedJpeg(400);

using VelkExit = testing_support::ToolRun;
const std::vector<std::pair<std::string, std::optional<std::string>>> kQuiet{{"GOPATH", std::nullopt},
                                                                             {"velk_debug", std::nullopt}};

// A cache and fake tools that keep the JPEG's valid part (a smaller result).
struct Bench {
    TempDir images;
    TempDir cache;
    testing_support::FakeTools tools;

    Bench() { tools.AddShrinking(kJpeg.valid, kJpeg.valid); }

    VelkExit Velk(std::vector<std::string> words) const {
        std::vector<std::string> argv{VELK_BINARY, "-binDir", tools.Dir().Path().string(), "-cacheDir",
                                      cache.Path().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return testing_support::RunTool(argv, {.environment = kQuiet, .bound = 60s});
    }
    VelkExit Compress(const std::string& path) const { return Velk({"compress", path}); }
    VelkExit Restore(const std::string& path) const { return Velk({"compress", "-restore", path}); }

    // Every file the cache keeps an original in.
    std::vector<std::string> KeptOriginals() const {
        std::vector<std::string> kept;
        if (!std::filesystem::exists(cache / "originals")) return kept;
        for (const auto& entry : std::filesystem::directory_iterator(cache / "originals")) {
            kept.push_back(ReadFile(entry.path()));
        }
        return kept;
    }
    // The one result record the cache holds.
    std::string RecordPath() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache / "results")) {
            if (entry.path().extension() == ".json") return entry.path();
        }
        return {};
    }
    // The files under a folder of the cache, by their paths.
    std::vector<std::string> FilesIn(const std::string& kind) const {
        std::vector<std::string> files;
        if (!std::filesystem::exists(cache / kind)) return files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache / kind)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Old archives carry names in Latin-1: they were compressed again on every
// run, until neither the image nor its backup was the original.
TEST(Originals, ANameThatIsNotUtf8IsCompressedOnceAndRestoredExactly) {
    const Bench bench;
    const std::string image = bench.images / "caf\xe9.jpg";
    WriteFile(image, kJpeg.bytes);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const VelkExit run = bench.Compress(bench.images.Path().string());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Holds(run.out, round == 0 ? ": compressed" : ": already compressed")) << run.out;
        EXPECT_EQ(ReadFile(image), kJpeg.bytes.substr(0, kJpeg.valid));
    }
    EXPECT_EQ(bench.tools.Runs(), "cjpeg-mod\n");
    EXPECT_EQ(bench.KeptOriginals(), std::vector<std::string>{kJpeg.bytes});
    EXPECT_EQ(bench.Restore(bench.images.Path().string()).status, 0);
    EXPECT_EQ(ReadFile(image), kJpeg.bytes);
}

// Whatever happened to a result's record, the result is never taken for an
// original: it is not compressed again, and the original stays as it was.
TEST(Originals, ARecordThatCannotBeTrustedNeverCostsTheOriginal) {
    const struct {
        std::string name;
        std::function<void(const std::string&)> damage;
    } cases[] = {
        {"cut short", [](const std::string& record) { std::filesystem::resize_file(record, 20); }},
        {"garbage", [](const std::string& record) { WriteFile(record, "\x01\x02garbage{"); }},
        {"empty", [](const std::string& record) { WriteFile(record, ""); }},
        {"another version",
         [](const std::string& record) {
             nlohmann::json value = nlohmann::json::parse(ReadFile(record));
             value["version"] = 3;
             WriteFile(record, value.dump());
         }},
        {"a wrong hash",
         [](const std::string& record) {
             nlohmann::json value = nlohmann::json::parse(ReadFile(record));
             value["originals"][0]["original"]["xxh3_128"] = std::string(32, '0');
             WriteFile(record, value.dump());
         }},
        {"another file's",
         [](const std::string& record) {
             nlohmann::json value = nlohmann::json::parse(ReadFile(record));
             value["result"]["xxh3_128"] = std::string(32, 'f');
             WriteFile(record, value.dump());
         }},
        {"a link",
         [](const std::string& record) {
             std::filesystem::rename(record, record + ".moved");
             std::filesystem::create_symlink(record + ".moved", record);
         }},
        {"a folder",
         [](const std::string& record) {
             std::filesystem::remove(record);
             std::filesystem::create_directory(record);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bench bench;
        const std::string image = bench.images / "a.jpg";
        WriteFile(image, kJpeg.bytes);
        ASSERT_EQ(bench.Compress(image).status, 0);
        const std::string record = bench.RecordPath();
        ASSERT_FALSE(record.empty());
        c.damage(record);

        const VelkExit again = bench.Compress(image);
        EXPECT_EQ(bench.tools.Runs(), "cjpeg-mod\n") << again.out << again.err;
        EXPECT_EQ(ReadFile(image), kJpeg.bytes.substr(0, kJpeg.valid));
        // The original is still kept, and only it.
        EXPECT_EQ(bench.KeptOriginals(), std::vector<std::string>{kJpeg.bytes});
    }
}

// Sorting photos after compressing them (mv inbox/a.jpg sorted/), or a second
// name for the same file: the result is known by its bytes, not by its path.
TEST(Originals, AResultMovedRenamedOrLinkedIsKnownAndRestores) {
    const Bench bench;
    std::filesystem::create_directories(bench.images / "inbox");
    std::filesystem::create_directories(bench.images / "sorted");
    WriteFile(bench.images / "inbox/a.jpg", kJpeg.bytes);
    ASSERT_EQ(bench.Compress(bench.images / "inbox").status, 0);
    std::filesystem::rename(bench.images / "inbox/a.jpg", bench.images / "sorted/renamed.jpg");
    std::filesystem::create_hard_link(bench.images / "sorted/renamed.jpg", bench.images / "second-name.jpg");

    for (const std::string& path : {bench.images / "sorted", bench.images / "second-name.jpg"}) {
        SCOPED_TRACE(path);
        const VelkExit run = bench.Compress(path);
        EXPECT_TRUE(Holds(run.out, ": already compressed")) << run.out;
    }
    EXPECT_EQ(bench.tools.Runs(), "cjpeg-mod\n");
    const VelkExit restored = bench.Restore(bench.images / "sorted");
    EXPECT_TRUE(Holds(restored.out, ": restored")) << restored.out;
    EXPECT_EQ(ReadFile(bench.images / "sorted/renamed.jpg"), kJpeg.bytes);
}

// A picture saved over a compressed image is the user's newest work: restore
// never gives it up for the old original.
TEST(Originals, RestoreLeavesAPictureSavedOverTheResult) {
    const Bench bench;
    const std::string image = bench.images / "a.jpg";
    WriteFile(image, kJpeg.bytes);
    ASSERT_EQ(bench.Compress(image).status, 0);
    const std::string edit = testing_support::PaddedJpeg(10).bytes;
    WriteFile(image, edit);
    const VelkExit restored = bench.Restore(image);
    EXPECT_EQ(ReadFile(image), edit);
    EXPECT_FALSE(Holds(restored.out, ": restored")) << restored.out;
    EXPECT_EQ(bench.KeptOriginals(), std::vector<std::string>{kJpeg.bytes});
}

// A path longer than a file name may be: the cache never names a file by it.
TEST(Originals, ALongPathIsCompressedAndRestored) {
    const Bench bench;
    std::string folder = bench.images.Path().string();
    while (folder.size() < 300) folder += "/" + std::string(60, 'd');
    std::filesystem::create_directories(folder);
    const std::string image = folder + "/" + std::string(120, 'p') + ".jpg";
    WriteFile(image, kJpeg.bytes);
    const VelkExit run = bench.Compress(image);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(ReadFile(image), kJpeg.bytes.substr(0, kJpeg.valid));
    EXPECT_EQ(bench.Restore(image).status, 0);
    EXPECT_EQ(ReadFile(image), kJpeg.bytes);
}

// A cache that the velk before this one wrote (tests/data/cache-v1: backups
// named by their path, version-1 records) is converted without losing an
// original, and its results are known wherever they are now.
TEST(Originals, ACacheOfTheEarlierLayoutIsConvertedWithoutLosingAnOriginal) {
    const Bench bench;
    const std::filesystem::path fixture = std::filesystem::path(VELK_SOURCE_DIR) / "tests/data/cache-v1";
    std::filesystem::copy(fixture / "cache", bench.cache.Path(), std::filesystem::copy_options::recursive);
    // Somewhere else than where they were compressed.
    std::filesystem::copy(fixture / "photos", bench.images / "moved", std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bench.cache.Path())) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
    }

    const VelkExit run = bench.Compress(bench.images / "moved");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Holds(run.out, "(3 already compressed)")) << run.out;
    EXPECT_TRUE(Holds(run.out, "small.png: not smaller")) << run.out;
    // Nothing was compressed again. The one not smaller was found so by the
    // tools of then, which keep less metadata than today's: it alone is tried
    // again, and the palette still not smaller, it goes through the deflate
    // step alone.
    EXPECT_EQ(bench.tools.Runs(), "pngquant-mod\nadvpng\nadvpng\n");
    EXPECT_FALSE(std::filesystem::exists(bench.cache / "backup"));
    EXPECT_EQ(bench.KeptOriginals().size(), 4u);

    EXPECT_EQ(bench.Restore(bench.images / "moved").status, 0);
    for (const auto& entry : std::filesystem::directory_iterator(fixture / "originals")) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(ReadFile(bench.images / "moved" / entry.path().filename()), ReadFile(entry.path()));
    }
}

// A backup of the earlier layout whose record cannot be trusted is kept by
// its content, and no file says which result needs it: a prune keeps it.
TEST(Originals, AConvertedBackupWithoutATrustedRecordOutlivesAPrune) {
    const Bench bench;
    const std::filesystem::path fixture = std::filesystem::path(VELK_SOURCE_DIR) / "tests/data/cache-v1";
    std::filesystem::copy(fixture / "cache", bench.cache.Path(), std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bench.cache.Path())) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
    }
    // The record of /tmp/velk-fixture-v1/photos/a.png.
    WriteFile(bench.cache / "backup/L3RtcC92ZWxrLWZpeHR1cmUtdjEvcGhvdG9zL2EucG5n.json", "{garbage");
    std::filesystem::create_directories(bench.images / "none");
    ASSERT_EQ(bench.Compress(bench.images / "none").status, 0);
    ASSERT_FALSE(std::filesystem::exists(bench.cache / "backup"));
    const std::string original = ReadFile(fixture / "originals/a.png");
    const auto kept = [&bench, &original] {
        const std::vector<std::string> originals = bench.KeptOriginals();
        return std::find(originals.begin(), originals.end(), original) != originals.end();
    };
    ASSERT_TRUE(kept());

    const VelkExit prune = bench.Velk({"cache", "-prune"});
    EXPECT_EQ(prune.status, 0) << prune.out << prune.err;
    EXPECT_TRUE(kept()) << prune.out;
    EXPECT_EQ(bench.KeptOriginals().size(), 4u) << prune.out;
}

// A folder that may not be read is named, the rest is compressed, and the
// run does not end as if all went well. Root reads any folder: the command
// runs as an ordinary account (setpriv) when the tests run as root.
TEST(Walk, AFolderThatMayNotBeReadIsNamedAndTheRunEndsWithStatusOne) {
    const Bench bench;
    std::filesystem::create_directories(bench.images / "a");
    std::filesystem::create_directories(bench.images / "locked");
    std::filesystem::create_directories(bench.images / "z");
    WriteFile(bench.images / "a/1.jpg", kJpeg.bytes);
    WriteFile(bench.images / "locked/2.jpg", kJpeg.bytes);
    WriteFile(bench.images / "z/3.jpg", kJpeg.bytes);
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        // The fake tools write down their runs in their own folder.
        for (const auto* dir : {&bench.images, &bench.cache, &bench.tools.Dir()}) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir->Path())) {
                ::chown(entry.path().c_str(), 65534, 65534);
            }
            ::chown(dir->Path().c_str(), 65534, 65534);
        }
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    ::chmod((bench.images / "locked").c_str(), 0);
    argv.insert(argv.end(), {VELK_BINARY, "-binDir", bench.tools.Dir().Path().string(), "-cacheDir",
                             bench.cache.Path().string(), "compress", bench.images.Path().string()});
    const VelkExit run = testing_support::RunTool(argv, {.environment = kQuiet, .bound = 60s});
    ::chmod((bench.images / "locked").c_str(), 0755);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(Holds(run.err, "skipped " + (bench.images / "locked") + ": permission denied")) << run.err;
    EXPECT_TRUE(ReadFile(bench.images / "a/1.jpg") == kJpeg.bytes.substr(0, kJpeg.valid)) << run.out << run.err;
    EXPECT_TRUE(ReadFile(bench.images / "z/3.jpg") == kJpeg.bytes.substr(0, kJpeg.valid)) << run.out << run.err;
    EXPECT_TRUE(ReadFile(bench.images / "locked/2.jpg") == kJpeg.bytes);
}

// A restore gives the file its original back: the cache no longer needs it,
// unless another file still holds a result of that original (compressed
// there, or a copy found there). One result may come from two originals (the
// fake tool cuts both to the same bytes).
TEST(Originals, ARestoreLetsTheOriginalGoOnceNoOtherResultNeedsIt) {
    const Bench bench;
    const std::string first = bench.images / "a.jpg";
    const std::string copy = bench.images / "b.jpg";
    const std::string other = bench.images / "c.jpg";
    const std::string otherOriginal = testing_support::PaddedJpeg(900).bytes;
    WriteFile(first, kJpeg.bytes);
    WriteFile(copy, kJpeg.bytes);
    WriteFile(other, otherOriginal);
    ASSERT_EQ(bench.Compress(bench.images.Path().string()).status, 0);
    // The kept originals by their sizes, which tell the two apart and read shorter.
    const auto sizes = [](std::vector<std::string> originals) {
        std::vector<std::size_t> sized;
        for (const auto& original : originals) sized.push_back(original.size());
        std::sort(sized.begin(), sized.end());
        return sized;
    };
    const auto kept = [&bench, &sizes] { return sizes(bench.KeptOriginals()); };
    const std::vector<std::string> both{kJpeg.bytes, otherOriginal};
    ASSERT_EQ(kept(), sizes(both));
    ASSERT_EQ(bench.FilesIn("results").size(), 1u);
    // A copy of a result made elsewhere, once the result has one original
    // left: known by its bytes when it is seen, it needs that original too.
    const std::string elsewhere = bench.images / "elsewhere.jpg";
    const auto copyElsewhere = [&] {
        std::filesystem::copy_file(copy, elsewhere);
        EXPECT_TRUE(Holds(bench.Compress(elsewhere).out, ": already compressed"));
    };

    const struct {
        std::string path;
        std::string original;
        std::vector<std::string> keptAfter;
        bool recordAfter;
        std::function<void()> then;
    } steps[] = {
        // The copy still needs the original.
        {first, kJpeg.bytes, both, true, {}},
        // The other original goes; the record still knows the copy.
        {other, otherOriginal, {kJpeg.bytes}, true, copyElsewhere},
        // The copy made elsewhere still needs it.
        {copy, kJpeg.bytes, {kJpeg.bytes}, true, {}},
        {elsewhere, kJpeg.bytes, {}, false, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        const VelkExit run = bench.Restore(step.path);
        EXPECT_TRUE(Holds(run.out, step.path + ": restored")) << run.out << run.err;
        EXPECT_EQ(ReadFile(step.path), step.original);
        EXPECT_EQ(kept(), sizes(step.keptAfter));
        EXPECT_EQ(bench.FilesIn("results").size(), step.recordAfter ? 1u : 0u);
        if (step.then) step.then();
    }

    // Compressed again from scratch, it keeps its original again.
    const VelkExit again = bench.Compress(first);
    EXPECT_TRUE(Holds(again.out, first + ": compressed")) << again.out;
    EXPECT_EQ(bench.KeptOriginals(), std::vector<std::string>{kJpeg.bytes});
}

// "velk forget" keeps the result and lets its original go; its bytes stay
// known, so that no later run compresses them a second time.
TEST(Originals, AnImageKeptCompressedIsNeverCompressedAgainAndCannotBeRestored) {
    const Bench bench;
    const std::string image = bench.images / "a.jpg";
    const std::string plain = bench.images / "plain.jpg";
    WriteFile(image, kJpeg.bytes);
    ASSERT_EQ(bench.Compress(image).status, 0);
    const std::string result = ReadFile(image);
    // An image never compressed has nothing to let go.
    WriteFile(plain, testing_support::PaddedJpeg(10).bytes);

    const VelkExit forget = bench.Velk({"forget", bench.images.Path().string()});
    EXPECT_EQ(forget.status, 0) << forget.out << forget.err;
    EXPECT_TRUE(Holds(forget.out, image + ": kept compressed\n")) << forget.out;
    EXPECT_TRUE(Holds(forget.out, plain + ": not compressed, nothing to let go\n")) << forget.out;
    EXPECT_TRUE(
        Holds(forget.out, "originals let go 1 (" + cli::HumanSize(static_cast<std::int64_t>(kJpeg.bytes.size())) + ")"))
        << forget.out;
    EXPECT_EQ(bench.KeptOriginals(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(image), result);

    const VelkExit again = bench.Compress(image);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(Holds(again.out, image + ": already compressed, " +
                                     cli::HumanSize(static_cast<std::int64_t>(kJpeg.bytes.size())) + " \u2192 " +
                                     cli::HumanSize(kJpeg.valid)))
        << again.out;
    EXPECT_EQ(bench.tools.Runs(), "cjpeg-mod\n");
    EXPECT_EQ(ReadFile(image), result);

    const VelkExit restore = bench.Restore(image);
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(
        Holds(restore.out, image + ": nothing to restore: its original was let go when it was kept compressed\n"))
        << restore.out;
    EXPECT_EQ(ReadFile(image), result);

    const VelkExit twice = bench.Velk({"forget", image});
    EXPECT_TRUE(Holds(twice.out, image + ": already kept compressed\n")) << twice.out;
}

std::int64_t SizeOfAll(const std::vector<std::string>& files) {
    std::int64_t total = 0;
    for (const auto& file : files) total += static_cast<std::int64_t>(std::filesystem::file_size(file));
    return total;
}

// "velk cache" counts what is there, as the file system sizes it.
TEST(CacheCommand, TellsWhatTheCacheHoldsWithTheFilesRealSizes) {
    const Bench bench;
    WriteFile(bench.images / "a.jpg", kJpeg.bytes);
    WriteFile(bench.images / "b.jpg", testing_support::PaddedJpeg(900).bytes);
    const VelkExit compressed = bench.Compress(bench.images.Path().string());
    ASSERT_EQ(compressed.status, 0);
    const std::vector<std::string> originals = bench.FilesIn("originals");
    ASSERT_EQ(originals.size(), 2u);
    // The command's summary tells the same beside the saving.
    EXPECT_TRUE(Holds(compressed.out, "; originals kept: " + cli::HumanSize(SizeOfAll(originals)) + "\n"))
        << compressed.out;

    const VelkExit run = bench.Velk({"cache"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> records = bench.FilesIn("results");
    EXPECT_TRUE(Holds(run.out, "originals kept  2 files, " + cli::HumanSize(SizeOfAll(originals)) + "\n")) << run.out;
    // One record: the fake tool cuts both to the same bytes.
    EXPECT_TRUE(Holds(run.out, "result records  1 record, " + cli::HumanSize(SizeOfAll(records)) + "\n")) << run.out;
    EXPECT_TRUE(Holds(run.out, "thumbnails      0 files, 0 B\n")) << run.out;
    EXPECT_TRUE(Holds(run.out, "temporaries     0 files, 0 B\n")) << run.out;
}

void MakeOld(const std::string& path) {
    const timeval old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimes(path.c_str(), old), 0);
}

// Prune removes what no record needs, and nothing a record names.
TEST(CacheCommand, PruneRemovesExactlyWhatNoRecordNeeds) {
    const Bench bench;
    const std::string image = bench.images / "a.jpg";
    WriteFile(image, kJpeg.bytes);
    ASSERT_EQ(bench.Compress(image).status, 0);
    const std::vector<std::string> named = bench.FilesIn("originals");
    ASSERT_EQ(named.size(), 1u);
    const std::string namedHash = std::filesystem::path(named[0]).filename();
    const std::string record = bench.RecordPath();
    std::filesystem::create_directories(bench.cache / "thumbnails");

    const std::string orphan = bench.cache / ("originals/" + std::string(32, 'a'));
    const std::string stale = bench.cache / ("thumbnails/" + std::string(32, 'b') + ".png.0123456789abcdef.tmp");
    const std::string fresh = bench.cache / ("thumbnails/" + std::string(32, 'c') + ".png.0123456789abcdef.tmp");
    const std::string unknownThumbnail = bench.cache / ("thumbnails/" + std::string(32, 'd') + ".png");
    const std::string namedThumbnail = bench.cache / ("thumbnails/" + namedHash + ".png");
    const std::string unknownSmall = bench.cache / ("thumbnails/" + std::string(32, 'd') + "-96.png");
    const std::string namedSmall = bench.cache / ("thumbnails/" + namedHash + "-48.png");
    // Not a name the cache gives: a stranger, left alone.
    const std::string stranger = bench.cache / ("thumbnails/" + std::string(32, 'd') + "-096.png");
    const std::string keepingLeftover = bench.cache / ("originals/" + std::string(32, 'e') + ".0123456789abcdef.tmp");
    for (const std::string& file : {orphan, stale, fresh, unknownThumbnail, namedThumbnail, unknownSmall, namedSmall,
                                    stranger, keepingLeftover}) {
        WriteFile(file, "some bytes");
        ::chmod(file.c_str(), 0600);
    }
    MakeOld(stale);

    const struct {
        std::string what;
        std::string path;
        bool stays;
    } cases[] = {
        {"an original no record names", orphan, false},
        {"the original a record names", named[0], true},
        {"its record", record, true},
        {"a stale temporary", stale, false},
        {"a temporary that may be a write under way", fresh, true},
        {"a temporary of a keeping that stopped", keepingLeftover, false},
        {"a thumbnail of nothing the cache knows", unknownThumbnail, false},
        {"the thumbnail of a kept original", namedThumbnail, true},
        {"a small thumbnail of nothing the cache knows", unknownSmall, false},
        {"a small thumbnail of a kept original", namedSmall, true},
        {"a file named like no thumbnail", stranger, true},
    };
    const VelkExit run = bench.Velk({"cache", "-prune"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::filesystem::exists(c.path), c.stays);
        EXPECT_EQ(Holds(run.out, "removed " + c.path + ": "), !c.stays) << run.out;
    }
    EXPECT_TRUE(Holds(run.out, "originals removed    1 file, 10 B\n")) << run.out;
    EXPECT_EQ(ReadFile(named[0]), kJpeg.bytes);
    EXPECT_EQ(bench.Restore(image).status, 0);
    EXPECT_EQ(ReadFile(image), kJpeg.bytes);
}

// A record that cannot be read may name any original: none goes.
TEST(CacheCommand, PruneRemovesNoOriginalWhileARecordCannotBeRead) {
    const Bench bench;
    const std::string image = bench.images / "a.jpg";
    WriteFile(image, kJpeg.bytes);
    ASSERT_EQ(bench.Compress(image).status, 0);
    WriteFile(bench.RecordPath(), "{cut sho");
    const std::string orphan = bench.cache / ("originals/" + std::string(32, 'a'));
    WriteFile(orphan, "some bytes");
    ::chmod(orphan.c_str(), 0600);

    const VelkExit run = bench.Velk({"cache", "-prune"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(Holds(run.err, "1 result records cannot be read: no original was removed")) << run.err;
    EXPECT_EQ(bench.KeptOriginals().size(), 2u);
}

}  // namespace
