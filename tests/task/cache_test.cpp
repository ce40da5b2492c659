/*
 * Checks how the cache names its files, joins its folder paths, and opens folders and creates
 * files in them. Names and paths are compared with tables; the other tests work on real folders in
 * a TempDir and read modes, links and entries back from the file system. There, OpenFolder comes
 * first, and the folder it returns is then handed to ReplaceCacheFile or CreateCacheFile.
 */
#include "app/task/cache.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/folder_entries.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

TEST(CacheName, IsUrlSafeBase64OfThePathWithPadding) {
    // The underscore in the third name stands where plain Base64 would have a slash, which would
    // split the name into a folder and a file.
    const struct {
        std::string path, want;
    } cases[] = {
        {"D:\\x.jpg", "RDpceC5qcGc="},
        {"/tmp/abc.png", "L3RtcC9hYmMucG5n"},  // 12 bytes: no padding
        {"/photos/\u00d6l \u00e7\u00fc \u00ff.png", "L3Bob3Rvcy_Dlmwgw6fDvCDDvy5wbmc="},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(task::CacheName(c.path), c.want);
        // Every started group of three bytes gives four characters: 1 byte gives 3 / 3 * 4 = 4, 12
        // bytes give 14 / 3 * 4 = 16 with integer division, and none give 0.
        EXPECT_EQ(task::CacheName(c.path).size(), (c.path.size() + 2) / 3 * 4);
    }
}

TEST(Cache, JoinsTheCacheFolderWithSlashes) {
    const struct {
        std::string cacheDir, want;
    } cases[] = {
        {"/tmp", "/tmp/backup"},
        {"/tmp/", "/tmp/backup"},
        {"D:\\cache", "D:\\cache/backup"},
        {"", "backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cacheDir);
        EXPECT_EQ(task::Cache(c.cacheDir).FolderPath("backup"), c.want);
    }
}

TEST(OpenFolder, MakesAPrivateFolderAndItsParents) {
    const TempDir dir;
    // Neither a nor b exists yet, so opening "backup" has to make all three levels.
    const task::Cache cache(dir / "a/b");
    const auto folder = cache.OpenFolder("backup");
    ASSERT_TRUE(folder) << folder.Error().Text();
    EXPECT_EQ(folder->path, dir / "a/b/backup");
    struct stat status {};
    ASSERT_EQ(::stat(folder->path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(OpenFolder, RefusesAFolderOthersCouldUse) {
    const TempDir dir;
    const task::Cache cache(dir.Path().string());
    // The mode is set by a chmod of its own, because the umask would take write bits away from a
    // folder as it is created.
    std::filesystem::create_directory(dir / "backup");
    ::chmod((dir / "backup").c_str(), 0777);
    EXPECT_NE(cache.OpenFolder("backup").Error().Text().find("writable by others"), std::string::npos);

    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "thumbnail");
    EXPECT_FALSE(cache.OpenFolder("thumbnail"));

    // Only root can give a folder to another account. Its mode is a private 0700, so the owner is
    // the only ground for refusal.
    if (::geteuid() == 0) {
        std::filesystem::create_directory(dir / "other");
        ::chmod((dir / "other").c_str(), 0700);
        ASSERT_EQ(::chown((dir / "other").c_str(), 65534, 65534), 0);
        EXPECT_NE(cache.OpenFolder("other").Error().Text().find("belongs to another account"), std::string::npos);
    }
}

// The cache holds its folders open; what the path names now still decides.
TEST(OpenFolder, OpensAgainAFolderThatVanishedWasSwappedOrLoosened) {
    // Mode 0755 lets others read but not write, so the folder is tightened to 0700 and used,
    // unlike the 0777 one refused above.
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    } cases[] = {
        {"removed", [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); }},
        {"swapped",
         [](const std::filesystem::path& folder) {
             std::filesystem::rename(folder, folder.string() + ".old");
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
         }},
        {"loosened", [](const std::filesystem::path& folder) { ::chmod(folder.c_str(), 0755); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const task::Cache cache(dir.Path().string());
        // The first call gives the cache a folder to hold open; the change is then made behind its
        // back.
        ASSERT_TRUE(cache.OpenFolder("verdicts"));
        c.change(dir / "verdicts");
        const auto folder = cache.OpenFolder("verdicts");
        ASSERT_TRUE(folder) << folder.Error().Text();
        ASSERT_FALSE(task::ReplaceCacheFile(*folder, "x", "bytes"));
        // The file is looked for by path: written through a descriptor of the old folder, it would
        // have landed in "verdicts.old" or in a removed folder.
        EXPECT_TRUE(std::filesystem::exists(dir / "verdicts/x"));
        struct stat status {};
        ASSERT_EQ(::stat((dir / "verdicts").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
}

// Each caller lists a folder from its start, whoever listed it before.
TEST(OpenFolder, GivesEachCallerItsOwnPlaceInAListing) {
    const TempDir dir;
    const task::Cache cache(dir.Path().string());
    const auto folder = cache.OpenFolder("results");
    ASSERT_TRUE(folder);
    for (const char* name : {"1", "2", "3"}) ASSERT_FALSE(task::ReplaceCacheFile(*folder, name, "x"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Duplicated descriptors share one read position, so a second listing through such a copy
        // would start at the end and find no entries instead of three.
        const auto again = cache.OpenFolder("results");
        ASSERT_TRUE(again);
        std::vector<util::FolderEntry> entries;
        ASSERT_TRUE(util::ListFolder(again->fd.Get(), entries));
        EXPECT_EQ(entries.size(), 3u);
    }
}

// A link left in the cache is taken away, never written through: the file
// made in its place is a new private one.
TEST(CreateCacheFile, NeverWritesThroughALink) {
    const TempDir dir;
    const task::Cache cache(dir.Path().string());
    const auto folder = cache.OpenFolder("backup");
    ASSERT_TRUE(folder);
    // The link's target does not exist, so a create that followed the link would make "victim",
    // which the check below would find.
    std::filesystem::create_symlink(dir / "victim", dir / "backup/name");
    const auto made = task::CreateCacheFile(*folder, "name");
    ASSERT_TRUE(made) << made.Error().Text();
    EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "backup/name"));
    struct stat status {};
    // fstat looks at the very file that was opened, whatever its name may point to.
    ASSERT_EQ(::fstat(made->Get(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
