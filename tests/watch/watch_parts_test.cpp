// The watcher's pure parts: which names count as arrived images, how a file
// settles before it is taken, and the list of watched folders as the cache
// keeps it.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/task/cache.hpp"
#include "app/watch/arrival.hpp"
#include "app/watch/settling.hpp"
#include "app/watch/watch_book.hpp"
#include "tests/support/temp_dir.hpp"

namespace watch_parts {

using namespace std::chrono_literals;
using watch::FileStamp;
using watch::Settling;

// The accepted names show that the extension's letter case does not matter and that bytes which
// are not valid UTF-8 do not rule a name out. A suffix after the extension, a leading dot, or a
// bare "png" with no dot does.
TEST(ArrivalName, OnlyImagesThatAreNoTemporaries) {
    const struct {
        const char* name;
        bool arrived;
    } cases[] = {
        {"shot.png", true},
        {"IMG_0001.JPG", true},
        {"a.jpeg", true},
        {"photo.jpg.part", false},
        {"photo.jpg.crdownload", false},
        {"photo.jpg~", false},
        {".photo.jpg", false},
        {".~lock.png", false},
        {"notes.txt", false},
        {"png", false},
        {"", false},
        {"\xff\xfe.png", true},
    };
    for (const auto& one : cases) EXPECT_EQ(watch::IsArrivalName(one.name), one.arrived) << one.name;
}

// A clock of the test's own: the files' stamps are what the look returns.
struct Files {
    std::map<std::string, FileStamp> stamps;
    // The returned function holds a pointer to this object, so the Files must outlive it. It reads
    // the map when called, so a stamp changed later is seen. A path without an entry gives
    // nullopt, which stands for a file that is gone.
    Settling::Look Look() {
        return [this](const std::string& path) -> std::optional<FileStamp> {
            const auto found = stamps.find(path);
            if (found == stamps.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST(Settling, AFileIsTakenOnceItsStampStoodStillForTheSettleTime) {
    Settling settling(2000ms);
    Files files;
    // Times are handed in as plain values counted from the clock's epoch, so the test never sleeps
    // and can check the exact millisecond.
    const Settling::Clock::time_point start{};
    files.stamps["/w/a.png"] = FileStamp{100, 1, 0, 7};
    settling.Seen("/w/a.png", files.stamps["/w/a.png"], start);
    EXPECT_TRUE(settling.Settled(start + 1999ms, files.Look()).empty());
    EXPECT_EQ(settling.NextDue(), start + 2000ms);
    // The limit is inclusive: at 1999 ms the file still waits, at 2000 ms it is taken. Taking it
    // also drops it from the waiting list, so nothing is due afterwards.
    EXPECT_EQ(settling.Settled(start + 2000ms, files.Look()), std::vector<std::string>{"/w/a.png"});
    EXPECT_EQ(settling.Waiting(), 0u);
    EXPECT_FALSE(settling.NextDue());
}

TEST(Settling, AFileStillBeingWrittenWaitsAgainFromItsLastChange) {
    Settling settling(2000ms);
    Files files;
    const Settling::Clock::time_point start{};
    // Closed after its first piece, then written on: seen again at 1 s.
    files.stamps["/w/a.png"] = FileStamp{100, 1, 0, 7};
    settling.Seen("/w/a.png", files.stamps["/w/a.png"], start);
    files.stamps["/w/a.png"] = FileStamp{200, 2, 0, 7};
    // The new stamp moves the due time from 2000 ms to 3000 ms. The look at 2500 ms lies between
    // the two, so it would return the file if the wait still ran from the first sighting.
    settling.Seen("/w/a.png", files.stamps["/w/a.png"], start + 1s);
    EXPECT_TRUE(settling.Settled(start + 2500ms, files.Look()).empty());
    // Grown with no event told (a writer that never closes): looked at, it waits again.
    files.stamps["/w/a.png"] = FileStamp{300, 3, 0, 7};
    // The file is due now, but the look finds another stamp than the one last seen. The wait
    // restarts from this look, not from the unknown moment of the write: 3000 + 2000 = 5000 ms.
    EXPECT_TRUE(settling.Settled(start + 3000ms, files.Look()).empty());
    EXPECT_EQ(settling.NextDue(), start + 5000ms);
    EXPECT_TRUE(settling.Settled(start + 4999ms, files.Look()).empty());
    EXPECT_EQ(settling.Settled(start + 5000ms, files.Look()), std::vector<std::string>{"/w/a.png"});
}

TEST(Settling, FilesThatWentAreNeverTakenAndTheRestKeepTheirOrder) {
    Settling settling(1000ms);
    Files files;
    const Settling::Clock::time_point start{};
    // Seen in an order that is not alphabetical, while the map sorts by path, so the expected c,
    // a, b can only come from the order of the sightings.
    for (const char* path : {"/w/c.png", "/w/a.png", "/w/b.png", "/w/gone.png", "/w/moved.png"}) {
        files.stamps[path] = FileStamp{10, 1, 0, 1};
        settling.Seen(path, files.stamps[path], start);
    }
    files.stamps.erase("/w/gone.png");
    // This file still has its stamp, so only Forget keeps it out of the result; the erased one
    // drops out because the look finds nothing.
    settling.Forget("/w/moved.png");
    EXPECT_EQ(settling.Settled(start + 1s, files.Look()),
              (std::vector<std::string>{"/w/c.png", "/w/a.png", "/w/b.png"}));
    EXPECT_EQ(settling.Waiting(), 0u);
}

TEST(WatchBook, KeepsEveryPathsBytesAndItsSinceAcrossRuns) {
    testing_support::TempDir cacheDir;
    const task::Cache cache(cacheDir.Path().string());
    const watch::WatchedFolders folders{
        {"/home/u/Shots", 1797729388}, {"/home/u/odd\n%name\x7f", 5}, {"/mnt/\xff\xfe", 6}, {"/", 7}};
    {
        // The inner scope ends this book before the next one is made, so what the second returns
        // must have come through the cache.
        watch::WatchBook book(cache);
        EXPECT_TRUE(book.Folders().empty());
        ASSERT_FALSE(book.Replace(folders));
    }
    const watch::WatchBook again(cache);
    EXPECT_EQ(again.Folders(), folders);
}

TEST(WatchBook, ATextThatIsNotOneIsRefused) {
    // Each text breaks one rule: no header, no number, a relative path, a folder listed twice, a
    // cut-off escape, a last line without its newline, a foreign header.
    for (const char* text : {"", "velk watched folders 1\nrelative/path\n", "velk watched folders 1\n12 relative\n",
                             "velk watched folders 1\n1 /a\n1 /a\n", "velk watched folders 1\n1 /a%2\n",
                             "velk watched folders 1\n1 /a", "other 1\n"}) {
        EXPECT_FALSE(watch::DecodeWatchedFolders(text)) << text;
    }
    // A newline ends an entry, so one inside a path is written as %0A.
    const auto decoded = watch::DecodeWatchedFolders("velk watched folders 1\n42 /a%0Ab\n");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (watch::WatchedFolders{{"/a\nb", 42}}));
}

}  // namespace watch_parts
