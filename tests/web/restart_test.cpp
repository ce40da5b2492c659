// The real binary stopped and started again on the same cache: what was
// compressed stays compressed and restorable, and nothing is compressed twice.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/velk_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The tests write `bytes` to disk, and `valid` is the size expected once the fake tool has shrunk
// the file. Both images are shared by the tests and never changed.
const testing_support::PaddedImage kRestartPng = testing_support::PaddedPng(500);
const testing_support::PaddedImage kRestartJpeg = testing_support::PaddedJpeg(500);

// Sends the folder, not the single files, and returns the "files" array of the reply. The tests
// index that array, so they rely on a.png coming before b.jpg and photo.jpg before wide.png.
json IncludeImages(const testing_support::VelkService& velk) {
    return json::parse(
        Post(velk.port, "/include", json{{"paths", {velk.images.Path().string()}}}.dump()).body)["files"];
}

// The old process has to be gone before the new one starts. The images, the cache and the tools
// belong to `velk`, so they outlive the process, which is what makes this a restart and not a
// fresh start.
void RestartService(testing_support::VelkService& velk) {
    velk.process.reset();
    velk.Start();
}

TEST(Restart, ACompressedImageComesBackCompressedAndRestorable) {
    testing_support::VelkService velk;
    velk.debug = true;                                    // a compression's start is a debug record
    velk.tools.AddShrinking(kRestartPng.valid, 1 << 20);  // the JPEG never gets smaller
    const std::string png = velk.images / "a.png";
    const std::string jpeg = velk.images / "b.jpg";
    WriteFile(png, kRestartPng.bytes);
    WriteFile(jpeg, kRestartJpeg.bytes);
    velk.Start();
    ASSERT_EQ(IncludeImages(velk).size(), 2u);
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1));
    ASSERT_TRUE(velk.WaitForCount("compress !!! " + jpeg + " COMPRESS_LARGER", 1));
    // Taken once both outcomes are logged, so the record of tool runs is complete. Comparing
    // against it later shows whether a restart ran any tool again.
    const std::string runs = velk.tools.Runs();

    RestartService(velk);
    const json files = IncludeImages(velk);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], png);
    EXPECT_EQ(files[0]["state"], "compressed");
    // The file on disk is the small one by now, so the original size can't be read from it and has
    // to come from what the service kept.
    EXPECT_EQ(files[0]["originalSize"], kRestartPng.bytes.size());
    EXPECT_EQ(files[0]["compressedSize"], kRestartPng.valid);
    // The JPEG is queued, so the page hears its outcome, but no tool runs.
    ASSERT_TRUE(velk.WaitForCount("compress !!! " + jpeg + " COMPRESS_LARGER", 1));
    // This counts the output of the new process alone; the first one had logged a compression of
    // the same file.
    EXPECT_EQ(velk.Count("compress ... " + png), 0);  // no compression, no event
    EXPECT_EQ(velk.tools.Runs(), runs);
    const std::string id = files[0]["id"];
    EXPECT_EQ(testing_support::Get(velk.port, "/image/" + id + "/original").body, kRestartPng.bytes);

    RestartService(velk);
    // The id for the restore is read from this run's own reply, not carried over from the run
    // before.
    const json again = IncludeImages(velk);
    ASSERT_EQ(again[0]["state"], "compressed");
    EXPECT_EQ(Post(velk.port, "/restore", json{{"ids", {again[0]["id"]}}}.dump()).status, 200u);
    EXPECT_EQ(ReadFile(png), kRestartPng.bytes);
    EXPECT_EQ(velk.tools.Runs(), runs);
}

// The file changes while no process is there to see it, so the service has to notice the change on
// its next start by comparing the file with what it kept. Taking it for its own earlier result
// would leave it uncompressed and bring back the wrong bytes on restore.
TEST(Restart, AFileEditedWhileTheServiceWasDownIsANewOriginal) {
    testing_support::VelkService velk;
    velk.tools.AddShrinking(kRestartPng.valid);
    const std::string png = velk.images / "a.png";
    WriteFile(png, kRestartPng.bytes);
    velk.Start();
    ASSERT_EQ(IncludeImages(velk).size(), 1u);
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1));

    velk.process.reset();
    const testing_support::PaddedImage edited = testing_support::PaddedPng(700);
    WriteFile(png, edited.bytes);
    // The edited picture has another size than the first, so the fake tool must learn it before
    // the service starts and queues the file.
    velk.tools.AddShrinking(edited.valid);
    velk.Start();
    const json files = IncludeImages(velk);
    ASSERT_EQ(files.size(), 1u);
    // Queued: the worker may have taken it already.
    EXPECT_TRUE(files[0]["state"] == "waiting" || files[0]["state"] == "compressing") << files[0].dump();
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1));
    EXPECT_EQ(Post(velk.port, "/restore", json{{"ids", {files[0]["id"]}}}.dump()).status, 200u);
    EXPECT_EQ(ReadFile(png), edited.bytes);  // the edit is what comes back
}

// The same with the real tools, on real pictures.
TEST(Restart, RealToolsDoNotRunAgainOnTheirOwnResults) {
    testing_support::VelkService velk;
    velk.debug = true;  // a compression's start is a debug record
    const std::string photo = velk.images / "photo.jpg";
    const std::string wide = velk.images / "wide.png";
    const std::string photoBytes = testing_support::PhotoJpeg(640, 480, 95);
    const std::string wideBytes = testing_support::PhotoPng(600, 200);
    WriteFile(photo, photoBytes);
    WriteFile(wide, wideBytes);
    velk.Start(VELK_TOOLS_DIR);
    ASSERT_EQ(IncludeImages(velk).size(), 2u);
    // Without a path the text matches either file, so a count of two means both are done. Real
    // encoders take longer than the fake ones, hence the longer wait.
    ASSERT_TRUE(velk.WaitForCount("compress >>> ", 2, 60s)) << velk.process->Stdout();
    const std::string compressedPhoto = ReadFile(photo);
    const std::string compressedWide = ReadFile(wide);
    ASSERT_LT(compressedPhoto.size(), photoBytes.size());

    velk.process.reset();
    velk.Start(VELK_TOOLS_DIR);
    const json files = IncludeImages(velk);
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) EXPECT_EQ(file["state"], "compressed") << file.dump();
    // Zero means something only because debug is on: without it the start of a compression would
    // not be logged at all.
    EXPECT_EQ(velk.Count("compress ... "), 0);
    // Equal bytes, not just equal sizes, show that the restart left the compressed files alone.
    EXPECT_EQ(ReadFile(photo), compressedPhoto);
    EXPECT_EQ(ReadFile(wide), compressedWide);
    EXPECT_EQ(Post(velk.port, "/restore", json{{"ids", {files[0]["id"], files[1]["id"]}}}.dump()).status, 200u);
    EXPECT_EQ(ReadFile(photo), photoBytes);
    EXPECT_EQ(ReadFile(wide), wideBytes);
}

}  // namespace
