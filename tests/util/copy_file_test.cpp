#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/util/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(CopyFile, MakesTheMissingFolderChainAndCopies) {
    const TempDir dir;
    WriteFile(dir / "src.png", "original bytes");
    const std::string destination = dir / "a/b/c/dst";
    EXPECT_FALSE(util::CopyFile(dir / "src.png", destination));
    EXPECT_EQ(ReadFile(destination), "original bytes");
    struct stat info{};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(CopyFile, TruncatesALongerDestination) {
    const TempDir dir;
    WriteFile(dir / "src", "short");
    WriteFile(dir / "dst", "a much longer file that was there before");
    EXPECT_FALSE(util::CopyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(ReadFile(dir / "dst"), "short");
}

TEST(CopyFile, CopiesLargeAndEmptyFilesWhole) {
    const TempDir dir;
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
    for (const std::string& content : {large, std::string()}) {
        WriteFile(dir / "src", content);
        EXPECT_FALSE(util::CopyFile(dir / "src", dir / "dst"));
        EXPECT_EQ(ReadFile(dir / "dst"), content);
    }
}

TEST(CopyFile, AMissingSourceCreatesNothing) {
    const TempDir dir;
    const util::Error error = util::CopyFile(dir / "missing", dir / "new/folder/dst");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Text(), "open " + (dir / "missing") + ": no such file or directory");
    EXPECT_EQ(error.Code(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(CopyFile, ADestinationInAFileFailsWithoutTouchingTheSource) {
    const TempDir dir;
    WriteFile(dir / "src", "keep me");
    WriteFile(dir / "plain", "a file, not a folder");
    EXPECT_TRUE(util::CopyFile(dir / "src", dir / "plain/dst"));
    EXPECT_EQ(ReadFile(dir / "src"), "keep me");
}

TEST(CopyFile, ADestinationWithoutFolderGoesToTheWorkingDirectory) {
    const TempDir dir;
    WriteFile(dir / "src", "here");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    const util::Error error = util::CopyFile("src", "copy");
    std::filesystem::current_path(previous);
    EXPECT_FALSE(error);
    EXPECT_EQ(ReadFile(dir / "copy"), "here");
}

}  // namespace
