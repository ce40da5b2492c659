/*
 * Checks copying between two open files and the making of nested folders, on real files in a
 * temporary folder. The copy is given descriptors, so it works from wherever their offsets stand,
 * and two names that serve its error messages. Both functions return an error that is false on
 * success, which is why success is written as EXPECT_FALSE here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/util/copy_file.hpp"
#include "app/util/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(CopyContents, CopiesLargeAndEmptyFilesWhole) {
    const TempDir dir;
    // The odd 17 bytes keep the size from being a multiple of any usual buffer, so the last read
    // is a short one.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, out of step with power-of-two blocks, so a block that
    // was repeated or swapped changes the content.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
    for (const std::string& content : {large, std::string()}) {
        WriteFile(dir / "src", content);
        const util::Fd from = util::OpenFile((dir / "src").c_str(), O_RDONLY);
        // O_TRUNC matters on the second round: without it the large copy would still be there when
        // the empty one is checked.
        const util::Fd to = util::OpenFile((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(from.Valid() && to.Valid());
        EXPECT_FALSE(util::CopyContents(from.Get(), to.Get(), "src", "dst"));
        EXPECT_EQ(ReadFile(dir / "dst"), content);
    }
}

TEST(CopyContents, StartsAtTheSourcesOffsetAndAppendsAtTheDestinations) {
    const TempDir dir;
    WriteFile(dir / "src", "skip:copied");
    WriteFile(dir / "dst", "kept+");
    const util::Fd from = util::OpenFile((dir / "src").c_str(), O_RDONLY);
    const util::Fd to = util::OpenFile((dir / "dst").c_str(), O_WRONLY);
    ASSERT_TRUE(from.Valid() && to.Valid());
    // Both "skip:" and "kept+" are five bytes long, so each offset stands just behind its prefix.
    ASSERT_EQ(::lseek(from.Get(), 5, SEEK_SET), 5);
    ASSERT_EQ(::lseek(to.Get(), 5, SEEK_SET), 5);
    EXPECT_FALSE(util::CopyContents(from.Get(), to.Get(), "src", "dst"));
    EXPECT_EQ(ReadFile(dir / "dst"), "kept+copied");
}

TEST(CopyContents, AnUnreadableSourceIsNamedInTheError) {
    const TempDir dir;
    WriteFile(dir / "dst", "");
    const util::Fd to = util::OpenFile((dir / "dst").c_str(), O_WRONLY);
    ASSERT_TRUE(to.Valid());
    // A folder opens for reading but cannot be read.
    const util::Fd folder = util::OpenFile(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder.Valid());
    const util::Error error = util::CopyContents(folder.Get(), to.Get(), "the source", "dst");
    ASSERT_TRUE(error);
    EXPECT_NE(error.Text().find("the source"), std::string::npos) << error.Text();
}

TEST(MakeFolderChain, MakesEveryMissingFolderAndTakesAnExistingOne) {
    const TempDir dir;
    const std::string chain = dir / "a/b/c";
    EXPECT_FALSE(util::MakeFolderChain(chain, 0755));
    struct stat info {};
    ASSERT_EQ(::stat(chain.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // A chain that is already complete counts as success, so callers can ask for it again.
    EXPECT_FALSE(util::MakeFolderChain(chain, 0755));
}

TEST(MakeFolderChain, AFileInTheWayFailsAndIsLeftAlone) {
    const TempDir dir;
    WriteFile(dir / "plain", "a file, not a folder");
    // The file is once the last part of the path and once in the middle. Both must report
    // not_a_directory, although a bare mkdir on an existing file says that it exists.
    for (const std::string& folder : {dir / "plain", dir / "plain/sub"}) {
        SCOPED_TRACE(folder);
        const util::Error error = util::MakeFolderChain(folder, 0755);
        ASSERT_TRUE(error);
        EXPECT_EQ(error.Code(), std::errc::not_a_directory);
    }
    EXPECT_EQ(ReadFile(dir / "plain"), "a file, not a folder");
}

}  // namespace
