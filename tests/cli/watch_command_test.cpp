// The real velk binary run as "velk watch" on fake tools: images that arrive
// in a watched folder are compressed and reported a line each, a stop signal
// ends it with status 0 and every image whole, bad paths and usage are
// refused with status 2 before anything is watched.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli/report_text.hpp"
#include "app/task/cache_names.hpp"
#include "app/util/text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

// Named: the unity build puts this file beside the other command tests.
namespace watch_command_test {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FakeTools;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const testing_support::PaddedImage kWatchPng = testing_support::PaddedPng(500);
const testing_support::PaddedImage kWatchJpeg = testing_support::PaddedJpeg(400);

// Long enough for the watcher to tell a finished file, short enough for a test.
constexpr const char* kTestSettle = "50ms";

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The line "velk compress" would print for a compression from before to after.
std::string CompressedLine(const std::string& path, std::int64_t before, std::int64_t after) {
    return cli::ImageLine(cli::Finished{path, cli::Outcome::Compressed, before, after, {}});
}

// A folder to watch, a cache and fake tools that shrink a PNG to its valid
// part and never make a JPEG smaller.
struct WatchBench {
    TempDir folder;
    TempDir cache;
    FakeTools tools;
    std::string root = folder.Path().string();

    WatchBench() { tools.AddShrinking(kWatchPng.valid, 1 << 20); }

    std::vector<std::string> Argv(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{VELK_BINARY, "-binDir", tools.Dir().Path().string(), "-cacheDir",
                                      cache.Path().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    // "velk watch -settle 50ms PATHS..." under way, once it says it watches the first path.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& paths) const {
        std::vector<std::string> words{"watch", "-settle", kTestSettle};
        words.insert(words.end(), paths.begin(), paths.end());
        auto child =
            std::make_unique<ChildProcess>(Argv(words), std::vector<std::pair<std::string, std::optional<std::string>>>{
                                                            {"GOPATH", std::nullopt},
                                                            {"velk_debug", std::nullopt},
                                                            {"HOME", std::nullopt},
                                                            {"XDG_DATA_HOME", std::nullopt}});
        EXPECT_TRUE(child->WaitForStdout(paths.front() + ": watching\n", 30s)) << child->Stdout() << "\n"
                                                                               << child->Stderr();
        return child;
    }
};

TEST(WatchCommand, CompressesWhatIsThereAndWhatArrivesALineEach) {
    const WatchBench bench;
    const std::string there = bench.folder / "there.png";
    WriteFile(there, kWatchPng.bytes);
    const auto child = bench.Start({bench.root});
    const auto size = static_cast<std::int64_t>(kWatchPng.bytes.size());
    const std::string thereLine = CompressedLine(there, size, kWatchPng.valid);
    ASSERT_TRUE(child->WaitForStdout(thereLine, 30s)) << child->Stdout() << child->Stderr();

    // Written after the start, in the folder and in a folder made since,
    // whose name is not UTF-8.
    const std::string made = bench.folder / "new-\xff\xfe";
    std::filesystem::create_directory(made);
    const std::string arrived = made + "/arrived.png";
    const std::string photo = bench.folder / "photo.jpg";
    WriteFile(arrived, kWatchPng.bytes);
    WriteFile(photo, kWatchJpeg.bytes);
    const std::string arrivedLine = CompressedLine(arrived, size, kWatchPng.valid);
    const auto jpegSize = static_cast<std::int64_t>(kWatchJpeg.bytes.size());
    const std::string photoLine =
        cli::ImageLine(cli::Finished{photo, cli::Outcome::NotSmaller, jpegSize, jpegSize, {}});
    EXPECT_TRUE(child->WaitForStdout(arrivedLine, 30s)) << child->Stdout() << child->Stderr();
    EXPECT_TRUE(child->WaitForStdout(photoLine, 30s)) << child->Stdout() << child->Stderr();
    EXPECT_EQ(ReadFile(there), kWatchPng.bytes.substr(0, kWatchPng.valid));
    EXPECT_EQ(ReadFile(arrived), kWatchPng.bytes.substr(0, kWatchPng.valid));
    EXPECT_EQ(ReadFile(photo), kWatchJpeg.bytes);

    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(30s), 0) << child->Stderr();
    // Its own replacement of each image is not an arrival: one line each.
    const std::string out = child->Stdout();
    EXPECT_EQ(Count(out, there + ":"), 1u) << out;
    EXPECT_EQ(Count(out, util::EscapeControls(arrived) + ":"), 1u) << out;
    EXPECT_EQ(Count(out, photo + ":"), 1u) << out;
    // The folders were watched for this run only: the service's list is not made.
    EXPECT_FALSE(std::filesystem::exists(bench.cache / std::string(task::cache_names::kWatches)));
}

// The tools under way are ended, so that the image they work on stays its
// original; what was compressed before stays compressed.
TEST(WatchCommand, AStopSignalEndsItWithStatusZeroAndEveryImageWhole) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const WatchBench bench;
        const auto child = bench.Start({bench.root});
        const std::string done = bench.folder / "done.png";
        WriteFile(done, kWatchPng.bytes);
        const auto size = static_cast<std::int64_t>(kWatchPng.bytes.size());
        ASSERT_TRUE(child->WaitForStdout(CompressedLine(done, size, kWatchPng.valid), 30s))
            << child->Stdout() << child->Stderr();

        // The next compression never ends by itself.
        bench.tools.Add("pngquant-mod", "exec sleep 60");
        const std::string underWay = bench.folder / "under-way.png";
        WriteFile(underWay, kWatchPng.bytes);
        ASSERT_TRUE(
            testing_support::WaitUntil([&bench] { return Count(bench.tools.Runs(), "pngquant-mod") == 2; }, 30s))
            << bench.tools.Runs();
        child->Signal(signal);
        EXPECT_EQ(child->Wait(30s), 0) << child->Stderr();
        EXPECT_EQ(ReadFile(done), kWatchPng.bytes.substr(0, kWatchPng.valid));
        EXPECT_EQ(ReadFile(underWay), kWatchPng.bytes);
        EXPECT_TRUE(Holds(child->Stdout(), underWay + ": not done\n")) << child->Stdout();
        // Nothing of the ended run is left in the folder.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(bench.folder.Path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"done.png", "under-way.png"}));
    }
}

TEST(WatchCommand, RefusesBadUsageAndWhatIsNoFolderWithStatusTwo) {
    const WatchBench bench;
    const std::string image = bench.folder / "a.png";
    WriteFile(image, kWatchPng.bytes);
    const std::string missing = bench.folder / "missing";
    const std::string cacheDir = bench.cache.Path().string();
    const struct {
        std::string_view name;
        std::vector<std::string> words;
        std::string says;
    } cases[] = {
        {"a file", {"watch", image}, image},
        {"a missing path", {"watch", missing}, missing},
        {"a folder and a file", {"watch", bench.root, image}, image},
        {"the cache folder", {"watch", cacheDir}, cacheDir},
        {"no path", {"watch"}, "watch: no path given"},
        {"only a flag", {"watch", "-strip"}, "watch: no path given"},
        {"a flag of compress", {"watch", "-restore", bench.root}, "flag provided but not defined: -restore"},
        {"a settle time without its value", {"watch", bench.root, "-settle"}, "flag needs an argument: -settle"},
        {"a settle time that is none", {"watch", "-settle", "2", bench.root}, "invalid value \"2\" for flag -settle"},
        {"an unknown profile", {"watch", "-profile=best", bench.root}, "invalid value \"best\" for flag -profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(bench.Argv(c.words), {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
        EXPECT_EQ(child.Wait(30s), 2) << child.Stdout();
        EXPECT_TRUE(Holds(child.Stderr(), c.says)) << child.Stderr();
        EXPECT_TRUE(child.Stderr().starts_with("velk: ") || Holds(child.Stderr(), "\nUsage: ")) << child.Stderr();
        // Nothing was watched.
        EXPECT_EQ(child.Stdout(), "");
    }
    EXPECT_EQ(ReadFile(image), kWatchPng.bytes);
    EXPECT_EQ(bench.tools.Runs(), "");
}

// A watched folder that goes away is told, and watched again when it comes back.
TEST(WatchCommand, TellsWhenAFolderGoesAndComesBack) {
    const WatchBench bench;
    const std::string shots = bench.folder / "Shots";
    std::filesystem::create_directory(shots);
    const auto child = bench.Start({shots});
    std::filesystem::remove(shots);
    ASSERT_TRUE(child->WaitForStdout(shots + ": unavailable", 30s)) << child->Stdout() << child->Stderr();
    std::filesystem::create_directory(shots);
    ASSERT_TRUE(child->WaitForStdout(shots + ": watching again\n", 90s)) << child->Stdout() << child->Stderr();
    // And it is watched: what arrives is compressed.
    const std::string arrived = shots + "/back.png";
    WriteFile(arrived, kWatchPng.bytes);
    EXPECT_TRUE(child->WaitForStdout(
        CompressedLine(arrived, static_cast<std::int64_t>(kWatchPng.bytes.size()), kWatchPng.valid), 30s))
        << child->Stdout() << child->Stderr();
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(30s), 0) << child->Stderr();
}

}  // namespace
}  // namespace watch_command_test
