/*
 * Tests the search for images on real folder trees. SearchImages takes files and folders and
 * returns three things: the images by path, the files picked by a predicate on the name, and the
 * problems met on the way. Images and Keys cut that down to what most tests compare. Other tests
 * bring in a lowered limit of open files, an injected failure, an unprivileged user or a stop
 * token to see how the walk behaves when it is hindered or cut short.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>

#include <gtest/gtest.h>

#include "app/util/grep_images.hpp"
#include "app/util/sys.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Passes no predicate and drops the problems, so a test that cares about folders passed by has to
// call SearchImages itself.
std::map<std::string, util::FileInfo> Images(const std::vector<std::string>& paths) {
    return util::SearchImages(paths, nullptr).images;
}

// The keys come in the byte order of the paths, whatever order the walk took, and the expected
// lists must be written that way: "2024/b.png" stands before "a.jpg".
std::vector<std::string> Keys(const std::map<std::string, util::FileInfo>& found) {
    std::vector<std::string> keys;
    for (const auto& [path, info] : found) keys.push_back(path);
    return keys;
}

// Sets the limit of open files for its life, to show what a walk holds open.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        // Only the soft limit changes. The hard one stays, so the destructor may raise the soft
        // limit again without privileges.
        rlimit lowered = before_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    // A copy would put the limit back a second time, possibly while another object still needs it
    // lowered.
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

private:
    rlimit before_{};
};

// Counts the entries of /proc/self/fd, which include the descriptor the iterator itself has open
// for the listing. The result is therefore one above what stays open afterwards.
int OpenFiles() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A tree deeper than the process may have files open: the walk holds one
// folder open at a time, and finds what lies at the bottom.
TEST(SearchImages, AWalkOfADeepTreeHoldsOneFolderOpen) {
    const TempDir dir;
    constexpr int kDepth = 600;
    std::string deepest = dir.Path().string();
    {
        // The tree is built relative to an open folder, and each parent is closed once its child
        // is open, so the set-up never holds more than two of these folders.
        int folder = ::open(deepest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
            const int child = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(folder);
            folder = child;
        }
        const int image = ::openat(folder, "deep.png", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ::close(image);
        ::close(folder);
    }
    // Adds two characters for each level, 1200 in all, to get the path the walk should report.
    for (int i = 0; i < kDepth; ++i) deepest += "/d";
    // Sixteen spare descriptors are far fewer than the 600 levels, so a walk that kept each parent
    // open would run out. Declared after dir, the limit is also lifted before the temporary folder
    // is cleaned up.
    const OpenFileLimit limit(static_cast<rlim_t>(OpenFiles() + 16));
    const util::ImageSearch found = util::SearchImages({dir.Path().string()}, nullptr);
    EXPECT_EQ(found.images.size(), 1u);
    EXPECT_TRUE(found.images.contains(deepest + "/deep.png"));
    EXPECT_TRUE(found.problems.empty());
}

// Out of open files, the walk says where it ended, instead of finding nothing.
TEST(SearchImages, AWalkCutShortByTheOpenFileLimitSaysSo) {
    const TempDir dir;
    std::filesystem::create_directories(dir / "a/b");
    WriteFile(dir / "a/b/c.png", "x");
    util::ImageSearch found;
    {
        // The failure lasts only for this block, so the checks after it can open files normally
        // again.
        const util::sys::InjectedFailure outOfFiles(util::sys::Call::Open, EMFILE, "/a/b");
        found = util::SearchImages({dir.Path().string()}, nullptr);
    }
    EXPECT_TRUE(found.images.empty());
    // The folder that could not be opened is named, with the system's own error code, so an empty
    // result can be told from a folder without images.
    ASSERT_EQ(found.problems.size(), 1u);
    EXPECT_EQ(found.problems[0].path, dir / "a/b");
    EXPECT_EQ(found.problems[0].error.Code().value(), EMFILE) << found.problems[0].error.Text();
}

// Only the last extension counts, in any case of letters: a.PNG is an image, photo.jpg.bak is not.
// A folder named d.png is walked like any other and is no image itself.
TEST(SearchImages, FindsImagesByLowerCasedExtensionDepthFirst) {
    const TempDir dir;
    WriteFile(dir / "a.PNG", "12345");
    WriteFile(dir / "b.jpeg", "x");
    WriteFile(dir / "c.gif", "x");
    std::filesystem::create_directory(dir / "d.png");
    WriteFile(dir / "d.png/e.JPG", "x");
    WriteFile(dir / "photo.jpg.bak", "x");
    WriteFile(dir / "noext", "x");

    const auto found = Images({dir.Path().string()});
    EXPECT_EQ(Keys(found), (std::vector<std::string>{dir / "a.PNG", dir / "b.jpeg", dir / "d.png/e.JPG"}));
    EXPECT_EQ(found.at(dir / "a.PNG").size, 5);
    EXPECT_FALSE(found.at(dir / "a.PNG").isDir);
}

TEST(SearchImages, JoinsAndCleansPathsBelowAGivenFolder) {
    const TempDir dir;
    std::filesystem::create_directories(dir / "sub/inner");
    WriteFile(dir / "sub/inner/x.png", "x");
    // Holds a doubled slash, a dot, a step up and back, and a slash at the end. None of it may
    // appear in the paths found, or one file could turn up under several keys.
    const std::string messy = dir.Path().string() + "//sub/./inner/../inner/";
    EXPECT_EQ(Keys(Images({messy})), std::vector<std::string>{dir / "sub/inner/x.png"});
}

TEST(SearchImages, AFileGivenDirectlyKeepsTheGivenForm) {
    const TempDir dir;
    WriteFile(dir / "photo.Jpg", "x");
    WriteFile(dir / "photo.jpg.bak", "x");
    // Unlike a folder, a file named directly keeps its spelling, so the caller finds it under the
    // very string it passed.
    const std::string given = dir.Path().string() + "/./photo.Jpg";
    EXPECT_EQ(Keys(Images({given})), std::vector<std::string>{given});
    EXPECT_TRUE(Images({dir / "photo.jpg.bak"}).empty());
}

TEST(SearchImages, AMissingPathDoesNotStopTheOthers) {
    const TempDir dir;
    WriteFile(dir / "z.png", "x");
    // The missing path comes first, so a search that gave up at the first failure would not reach
    // z.png.
    EXPECT_EQ(Keys(Images({dir / "missing", dir / "z.png"})), std::vector<std::string>{dir / "z.png"});
    EXPECT_TRUE(Images({}).empty());
}

TEST(SearchImages, NeverFollowsSymbolicLinksMetInTheWalk) {
    const TempDir dir;
    std::filesystem::create_directories(dir / "real");
    WriteFile(dir / "real/in.png", "x");
    std::filesystem::create_directories(dir / "walk");
    std::filesystem::create_directory_symlink(dir / "real", dir / "walk/linked");
    std::filesystem::create_symlink(dir / "real/in.png", dir / "walk/link.png");
    // The link named like an image is an entry of its own; the folder link is not descended.
    EXPECT_EQ(Keys(Images({dir / "walk"})), std::vector<std::string>{dir / "walk/link.png"});
}

TEST(SearchImages, FollowsARootThatIsALinkToAFolderButNoLinkInside) {
    const TempDir dir;
    std::filesystem::create_directories(dir / "data/Pictures/2024");
    WriteFile(dir / "data/Pictures/a.jpg", "x");
    WriteFile(dir / "data/Pictures/2024/b.png", "x");
    std::filesystem::create_directories(dir / "elsewhere");
    WriteFile(dir / "elsewhere/c.png", "x");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "data/Pictures/linked");
    std::filesystem::create_directory_symlink(dir / "data/Pictures", dir / "Pictures");
    // A relative target is resolved from the folder the link lies in, so this leads to the
    // Pictures link beside it and through that to the real folder.
    std::filesystem::create_symlink("Pictures", dir / "again");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    WriteFile(dir / "notes.txt", "x");
    std::filesystem::create_symlink(dir / "notes.txt", dir / "notes");
    // The image in elsewhere is missing from this list: it can only be reached through a link
    // inside the tree, and such links are not followed.
    const std::vector<std::string> underPictures{dir / "Pictures/2024/b.png", dir / "Pictures/a.jpg"};
    const struct {
        std::string name, root;
        std::vector<std::string> want;
    } cases[] = {
        // Found under the name given, not the link's target.
        {"link to a folder", dir / "Pictures", underPictures},
        {"with a slash after it", dir / "Pictures/", underPictures},
        {"link to a link to a folder", dir / "again", {dir / "again/2024/b.png", dir / "again/a.jpg"}},
        {"dangling link", dir / "dangling", {}},
        {"link to a file that is not an image", dir / "notes", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Keys(Images({c.root})), c.want);
    }
}

// A folder that may not be read is passed by and named; everything else,
// after it too, is walked.
TEST(SearchImages, PassesByAFolderItCannotListAndWalksTheRest) {
    const TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    for (const char* name : {"a", "b", "c"}) std::filesystem::create_directory(dir / name);
    WriteFile(dir / "a/1.png", "x");
    WriteFile(dir / "b/2.png", "x");
    WriteFile(dir / "c/3.png", "x");
    WriteFile(dir / "d.png", "x");
    // The modes are set outright, since the umask could have taken away rights the ordinary user
    // needs. Only folder b stays closed.
    for (const char* name : {"a", "c"}) ::chmod((dir / name).c_str(), 0755);
    ::chmod((dir / "b").c_str(), 0);
    for (const char* name : {"a/1.png", "b/2.png", "c/3.png", "d.png"}) ::chmod((dir / name).c_str(), 0644);
    WriteFile(dir / "other.png", "x");

    // Root reads any folder, so the walk runs as an ordinary user.
    const std::string found = testing_support::RunUnprivileged([&] {
        // d.png is reached twice, through the folder and by its own name, and must be listed once,
        // because the images are keyed by path.
        const util::ImageSearch search = util::SearchImages({dir.Path().string(), dir / "d.png"}, nullptr);
        std::string text;
        for (const auto& key : Keys(search.images)) text += key + "\n";
        for (const auto& problem : search.problems)
            text += "skipped " + problem.path + ": " + problem.error.Text() + "\n";
        return text;
    });
    // The images come first in path order, then the one problem. b/2.png appears nowhere, while c,
    // which follows b, was still walked.
    EXPECT_EQ(found, dir / "a/1.png" + "\n" + (dir / "c/3.png") + "\n" + (dir / "d.png") + "\n" + (dir / "other.png") +
                         "\n" + "skipped " + (dir / "b") + ": open " + (dir / "b") + ": permission denied\n");
}

TEST(SearchImages, TakesOnlyFilesAndLinksForImages) {
    const TempDir dir;
    WriteFile(dir / "b.png", "x");
    // A pipe named like an image would block whoever opens it for reading.
    ASSERT_EQ(::mkfifo((dir / "a.png").c_str(), 0600), 0);
    // Checked both ways, met in the walk and named directly, as the two could decide by different
    // rules.
    ASSERT_EQ(::mkfifo((dir / "given.jpg").c_str(), 0600), 0);
    EXPECT_EQ(Keys(Images({dir.Path().string()})), std::vector<std::string>{dir / "b.png"});
    EXPECT_TRUE(Images({dir / "given.jpg"}).empty());
}

TEST(SearchImages, APathWithANulByteFindsNothing) {
    const TempDir dir;
    WriteFile(dir / "notes.txt", "x");
    WriteFile(dir / "photo.png", "x");
    // Cut at the zero byte, as system calls would read it, this names notes.txt, while its end
    // looks like an image. Accepting it would list a text file as a picture.
    const std::string smuggled = (dir / "notes.txt") + std::string(1, '\0') + ".png";
    EXPECT_TRUE(Images({smuggled}).empty());
    // Cut at the zero byte this is the folder itself, which does hold photo.png, so an empty
    // result shows that the path was refused and not shortened.
    const std::string folderThenNul = dir.Path().string() + std::string(1, '\0');
    EXPECT_TRUE(Images({folderThenNul}).empty());
}

TEST(SearchImages, PicksTheNamedLeftOversOfTheSearchedFolders) {
    const TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    WriteFile(dir / ".velk-1.tmp", "x");
    WriteFile(dir / "sub/.velk-2.tmp", "x");
    WriteFile(dir / "a.png", "x");
    ASSERT_EQ(::mkfifo((dir / ".velk-pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "a.png", dir / ".velk-link");
    // The predicate gets the bare name without its folder, which is why a match on the start works
    // in sub as well.
    const auto search =
        util::SearchImages({dir.Path().string()}, [](std::string_view name) { return name.starts_with(".velk-"); });
    EXPECT_EQ(Keys(search.images), std::vector<std::string>{dir / "a.png"});
    // Only regular files: a pipe or a link of that name is none of ours.
    EXPECT_EQ(search.picked, (std::vector<std::string>{dir / ".velk-1.tmp", dir / "sub/.velk-2.tmp"}));
}

// A hidden folder met on the way (a program's caches, a trash) is passed by;
// named itself, it is walked, and hidden files count wherever they are.
TEST(SearchImages, WalksAHiddenFolderOnlyWhenItIsGiven) {
    const TempDir dir;
    std::filesystem::create_directories(dir.Path() / ".cache" / "thumbs");
    std::filesystem::create_directories(dir.Path() / ".cache" / ".deeper");
    WriteFile(dir / ".cover.png", "x");
    WriteFile(dir / ".cache/thumbs/t.png", "x");
    WriteFile(dir / ".cache/.deeper/d.png", "x");
    // The hidden file at the top counts, but nothing below .cache does, as that folder is only met
    // on the way.
    EXPECT_EQ(Keys(util::SearchImages({dir.Path().string()}, {}).images), std::vector<std::string>{dir / ".cover.png"});
    // Being named opens .cache itself but not the hidden folder inside it, so d.png stays out.
    EXPECT_EQ(Keys(util::SearchImages({dir / ".cache"}, {}).images),
              std::vector<std::string>{dir / ".cache/thumbs/t.png"});
}

// Enough files that several threads look at them: each image with its own
// size and file, in order, the other files passed by, a folder among them
// walked.
TEST(SearchImages, FindsEveryImageOfALargeFolderWithItsOwnStatus) {
    const TempDir dir;
    std::map<std::string, std::int64_t> expected;
    for (int i = 0; i < 1500; ++i) {
        // Numbers from 1000 to 2499 keep the names equally long. Every third file is a text file,
        // which leaves 1000 images among 1500 files.
        const std::string name = "i" + std::to_string(1000 + i) + (i % 3 == 0 ? ".txt" : ".png");
        // Sizes run from 1 to 97 and start over, so neighbours differ in size and a status given
        // to the wrong file shows up.
        WriteFile(dir / name, std::string(static_cast<std::size_t>(1 + i % 97), 'x'));
        if (i % 3 != 0) expected[dir / name] = 1 + i % 97;
    }
    // Named to fall between the numbered files, so the walk has to go down into a folder in the
    // middle of the listing.
    std::filesystem::create_directory(dir / "i1234x.png");
    WriteFile(dir / "i1234x.png/inner.png", "12");
    expected[dir / "i1234x.png/inner.png"] = 2;
    const auto found = Images({dir.Path().string()});
    std::map<std::string, std::int64_t> sizes;
    for (const auto& [path, info] : found) {
        sizes[path] = info.size;
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        // Sizes repeat every 97 files, but the inode number belongs to one file alone, so this
        // ties each entry to its own path.
        EXPECT_EQ(info.inode, static_cast<std::uint64_t>(status.st_ino)) << path;
        EXPECT_FALSE(info.isDir) << path;
    }
    EXPECT_EQ(sizes, expected);
}

TEST(SearchImages, AStopEndsTheWalkAtTheNextEntry) {
    const TempDir dir;
    std::filesystem::create_directory(dir / "b");
    WriteFile(dir / "a.png", "x");
    WriteFile(dir / "b/c.png", "x");
    WriteFile(dir / "b/stop-here", "x");
    WriteFile(dir / "b/z.png", "x");
    WriteFile(dir / "y.png", "x");
    std::stop_source stop;
    // The predicate sees every file in walk order: the stop comes right after one.
    const auto stopAtTheMark = [&stop](std::string_view name) {
        // Asks for the stop from inside the walk, which makes the moment exact without threads or
        // waiting. Returning false keeps the file from being picked.
        if (name == "stop-here") stop.request_stop();
        return false;
    };
    // y.png is also given as a path of its own, so its absence shows that the stop ends the whole
    // search and not just the folder being walked.
    const auto search = util::SearchImages({dir.Path().string(), dir / "y.png"}, stopAtTheMark, stop.get_token());
    // What was found before the stop is kept: b/c.png comes before the mark, while b/z.png and
    // y.png come after it.
    EXPECT_EQ(Keys(search.images), (std::vector<std::string>{dir / "a.png", dir / "b/c.png"}));
    // Stopped before it began, it finds nothing.
    EXPECT_TRUE(util::SearchImages({dir.Path().string()}, nullptr, stop.get_token()).images.empty());
}

}  // namespace
