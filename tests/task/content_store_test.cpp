// The content store's records as restores and acceptances change them: which
// paths still need an original, when an original may go, and what a result
// kept without its original is recalled as.
#include "app/task/content_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr const char* kSettings = "test settings";

// A cache, and in it an original kept as a compression keeps it.
struct Store {
    TempDir root;
    TempDir files;
    const task::Cache cache{root / "cache"};
    const task::ContentStore store{cache};

    task::FileSum Keep(const std::string& bytes) const {
        const std::string path = files / ("original-" + std::to_string(bytes.size()));
        WriteFile(path, bytes);
        const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const util::Result<task::FileSum> sum = task::SumOpenFile(fd.Get(), path);
        EXPECT_TRUE(sum);
        EXPECT_TRUE(store.KeepOriginal(fd.Get(), *sum, path));
        return *sum;
    }
    bool Kept(const task::FileSum& original) const { return static_cast<bool>(store.OriginalPath(original)); }
    // The paths the record of result names for its originals.
    std::vector<std::string> RecordPaths(const task::FileSum& result) const {
        const std::string record =
            root / ("cache/results/" + std::to_string(result.size) + "/" + result.hash + ".json");
        std::vector<std::string> paths;
        if (!std::filesystem::exists(record)) return paths;
        const nlohmann::json value = nlohmann::json::parse(ReadFile(record));
        for (const auto& source : value["originals"]) {
            for (const auto& path : source["paths"]) paths.push_back(*task::PathFromRecord(path.get<std::string>()));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

const task::FileSum kResult{50, std::string(32, 'e')};

TEST(ContentStore, AnOriginalGoesWithTheLastPathThatNeedsIt) {
    const Store s;
    const task::FileSum original = s.Keep(std::string(100, 'o'));
    ASSERT_FALSE(s.store.RememberResult(kResult, original, "/gone/a.jpg", kSettings));
    ASSERT_FALSE(s.store.RememberResult(kResult, original, "/gone/b.jpg", kSettings));

    ASSERT_FALSE(s.store.ReleaseResult(kResult, original, "/gone/a.jpg"));
    EXPECT_EQ(s.store.Recall(kResult, "/gone/b.jpg").kind, task::ResultRecall::Kind::Result);
    EXPECT_EQ(s.store.DropUnneededOriginals({original}).Value(), std::vector<task::FileSum>{});
    EXPECT_TRUE(s.Kept(original));

    ASSERT_FALSE(s.store.ReleaseResult(kResult, original, "/gone/b.jpg"));
    EXPECT_EQ(s.store.Recall(kResult, "/gone/b.jpg").kind, task::ResultRecall::Kind::NotAResult);
    EXPECT_EQ(s.store.DropUnneededOriginals({original}).Value(), std::vector<task::FileSum>{original});
    EXPECT_FALSE(s.Kept(original));
}

// A path the record names is let go with a restore elsewhere only when it is
// known not to hold the result: a file with other bytes, or gone from a folder
// that is there. A folder that is not there may be a disk not mounted now.
TEST(ContentStore, APathIsLetGoOnlyWhenItSurelyNoLongerHoldsTheResult) {
    const Store s;
    const task::FileSum original = s.Keep(std::string(100, 'o'));
    const std::string gone = s.files / "gone.jpg";
    const std::string otherBytes = s.files / "edited.jpg";
    const std::string unmounted = "/no/such/disk/photo.jpg";
    WriteFile(otherBytes, std::string(50, 'x'));  // the result's size, not its bytes
    for (const std::string& path : {gone, otherBytes, unmounted, std::string("relative.jpg")}) {
        ASSERT_FALSE(s.store.RememberResult(kResult, original, path, kSettings));
    }
    ASSERT_FALSE(s.store.ReleaseResult(kResult, original, s.files / "restored-here.jpg"));
    EXPECT_EQ(s.RecordPaths(kResult), (std::vector<std::string>{unmounted, "relative.jpg"}));
    EXPECT_EQ(s.store.DropUnneededOriginals({original}).Value(), std::vector<task::FileSum>{});
}

TEST(ContentStore, AnAcceptedResultIsRecalledWithoutItsOriginal) {
    const Store s;
    const task::FileSum original = s.Keep(std::string(100, 'o'));
    ASSERT_FALSE(s.store.RememberResult(kResult, original, "/gone/a.jpg", kSettings));
    ASSERT_FALSE(s.store.AcceptResult(kResult, original, "/gone/a.jpg"));
    EXPECT_EQ(s.store.DropUnneededOriginals({original}).Value(), std::vector<task::FileSum>{original});

    for (const std::string path : {"/gone/a.jpg", "/moved/since.jpg"}) {
        SCOPED_TRACE(path);
        const task::ResultRecall recalled = s.store.Recall(kResult, path);
        EXPECT_EQ(recalled.kind, task::ResultRecall::Kind::Accepted);
        EXPECT_EQ(recalled.original, original);
    }
    // A result the store knows nothing of cannot be accepted.
    EXPECT_TRUE(s.store.AcceptResult({50, std::string(32, 'f')}, original, "/gone/a.jpg"));

    // Compressed there again from another original: a result with an original once more.
    const task::FileSum again = s.Keep(std::string(120, 'p'));
    ASSERT_FALSE(s.store.RememberResult(kResult, again, "/gone/a.jpg", kSettings));
    const task::ResultRecall recalled = s.store.Recall(kResult, "/gone/a.jpg");
    EXPECT_EQ(recalled.kind, task::ResultRecall::Kind::Result);
    EXPECT_EQ(recalled.original, again);
}

TEST(ContentStore, NoOriginalGoesWhileARecordCannotBeRead) {
    const Store s;
    const task::FileSum original = s.Keep(std::string(100, 'o'));
    ASSERT_FALSE(s.store.RememberResult(kResult, original, "/gone/a.jpg", kSettings));
    ASSERT_FALSE(s.store.ReleaseResult(kResult, original, "/gone/a.jpg"));
    std::filesystem::create_directories(s.root / "cache/results/7");
    WriteFile(s.root / ("cache/results/7/" + std::string(32, 'a') + ".json"), "{cut sho");
    ::chmod((s.root / ("cache/results/7/" + std::string(32, 'a') + ".json")).c_str(), 0600);
    EXPECT_EQ(s.store.DropUnneededOriginals({original}).Value(), std::vector<task::FileSum>{});
    EXPECT_TRUE(s.Kept(original));
}

TEST(ContentStore, KeepsAnOriginalOnlyWhenItsBytesAreTheOnesSummed) {
    const std::string summed = "the bytes that were summed, as the compression saw them";
    const struct {
        std::string name;
        std::string now;
    } cases[] = {
        {"edited, same length", "the bytes that were summed, as the compression saw THEM"},
        {"cut short", summed.substr(0, 20)},
        {"grown", summed + " and more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        const std::string path = s.files / "image.png";
        WriteFile(path, summed);
        const util::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        const util::Result<task::FileSum> sum = task::SumOpenFile(fd.Get(), path);
        ASSERT_TRUE(sum);
        // Changed in place between the compression's sum and its keeping.
        WriteFile(path, c.now);
        const util::Result<std::string> kept = s.store.KeepOriginal(fd.Get(), *sum, path);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.Error().Text(), path + ": changed while it was kept");
        EXPECT_FALSE(s.Kept(*sum));
        EXPECT_TRUE(std::filesystem::is_empty(s.root / "cache/originals"));
    }
}

TEST(CopyAndSum, WritesEveryByteAndSumsThemAsSumOpenFileDoes) {
    const TempDir files;
    // Around the size of a read, where a piece may be lost or counted twice.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        const std::string from = files / "from";
        const std::string to = files / "to";
        WriteFile(from, bytes);
        const util::Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        const util::Fd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const util::Result<task::FileSum> copied = task::CopyAndSum(source.Get(), copy.Get(), from, to);
        ASSERT_TRUE(copied);
        EXPECT_EQ(ReadFile(to), bytes);
        const util::Result<task::FileSum> summed = task::SumOpenFile(source.Get(), from);
        ASSERT_TRUE(summed);
        EXPECT_EQ(*copied, *summed);
        EXPECT_EQ(copied->size, static_cast<std::int64_t>(size));
    }
}

}  // namespace
