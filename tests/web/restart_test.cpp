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

const testing_support::PaddedImage kPng = testing_support::PaddedPng(500);
const testing_support::PaddedImage kJpeg = testing_support::PaddedJpeg(500);

json Include(const testing_support::VelkService& velk) {
    return json::parse(Post(velk.port, "/include", json{{"paths", {velk.images.Path().string()}}}.dump()).body)["files"];
}

void Restart(testing_support::VelkService& velk) {
    velk.process.reset();
    velk.Start();
}

TEST(Restart, ACompressedImageComesBackCompressedAndRestorable) {
    testing_support::VelkService velk;
    velk.tools.AddShrinking(kPng.valid, 1 << 20);  // the JPEG never gets smaller
    const std::string png = velk.images / "a.png";
    const std::string jpeg = velk.images / "b.jpg";
    WriteFile(png, kPng.bytes);
    WriteFile(jpeg, kJpeg.bytes);
    velk.Start();
    ASSERT_EQ(Include(velk).size(), 2u);
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1));
    ASSERT_TRUE(velk.WaitForCount("compress !!! " + jpeg + " COMPRESS_LARGER", 1));
    const std::string runs = velk.tools.Runs();

    Restart(velk);
    const json files = Include(velk);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], png);
    EXPECT_EQ(files[0]["state"], "compressed");
    EXPECT_EQ(files[0]["originalSize"], kPng.bytes.size());
    EXPECT_EQ(files[0]["compressedSize"], kPng.valid);
    // The JPEG is queued, so the page hears its outcome, but no tool runs.
    ASSERT_TRUE(velk.WaitForCount("compress !!! " + jpeg + " COMPRESS_LARGER", 1));
    EXPECT_EQ(velk.Count("compress ... " + png), 0);  // no compression, no event
    EXPECT_EQ(velk.tools.Runs(), runs);
    const std::string id = files[0]["id"];
    EXPECT_EQ(testing_support::Get(velk.port, "/image/" + id + "/original").body, kPng.bytes);

    Restart(velk);
    const json again = Include(velk);
    ASSERT_EQ(again[0]["state"], "compressed");
    EXPECT_EQ(Post(velk.port, "/restore", json{{"ids", {again[0]["id"]}}}.dump()).status, 200u);
    EXPECT_EQ(ReadFile(png), kPng.bytes);
    EXPECT_EQ(velk.tools.Runs(), runs);
}

TEST(Restart, AFileEditedWhileTheServiceWasDownIsANewOriginal) {
    testing_support::VelkService velk;
    velk.tools.AddShrinking(kPng.valid);
    const std::string png = velk.images / "a.png";
    WriteFile(png, kPng.bytes);
    velk.Start();
    ASSERT_EQ(Include(velk).size(), 1u);
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1));

    velk.process.reset();
    const testing_support::PaddedImage edited = testing_support::PaddedPng(700);
    WriteFile(png, edited.bytes);
    velk.tools.AddShrinking(edited.valid);
    velk.Start();
    const json files = Include(velk);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["state"], "waiting");
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1));
    EXPECT_EQ(Post(velk.port, "/restore", json{{"ids", {files[0]["id"]}}}.dump()).status, 200u);
    EXPECT_EQ(ReadFile(png), edited.bytes);  // the edit is what comes back
}

}  // namespace
