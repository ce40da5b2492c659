// The progress of long requests on the live channel: a restore tells of each
// image as its original comes back, an include of how many images its walk
// has found, both before the request is answered.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::WriteFile;

const testing_support::PaddedImage kProgressPng = testing_support::PaddedPng(600);
const testing_support::PaddedImage kProgressJpeg = testing_support::PaddedJpeg(600);

// The next event whose name is one of names, passing by the others.
json NextEventOf(testing_support::WsClient& client, const std::vector<std::string>& names) {
    for (;;) {
        json event = json::parse(client.Read());
        if (std::find(names.begin(), names.end(), event["event"]) != names.end()) return event;
    }
}

TEST(Progress, ARestoreTellsOfEachImageAsItsOriginalComesBackBeforeItsReply) {
    testing_support::VelkService velk;
    velk.tools.AddShrinking(kProgressPng.valid, kProgressJpeg.valid);
    // The photo's compression waits at the gate, holding the photo: its
    // restore, the last, waits for it while the others are told of.
    const std::filesystem::path gate = velk.tools.Dir() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    velk.tools.Add("cjpeg-mod",
                   fmt::format("cat '{}' > /dev/null; head -c {} \"$8\"", gate.string(), kProgressJpeg.valid));
    constexpr int kPngs = 30;
    for (int i = 0; i < kPngs; ++i) WriteFile(velk.images / fmt::format("p{:02}.png", i), kProgressPng.bytes);
    velk.Start();
    testing_support::WsClient every(velk.port, "/ws?events=all");
    const json pngs = json::parse(Post(velk.port, "/include", json{{"paths", {"."}}}.dump()).body)["files"];
    ASSERT_EQ(pngs.size(), std::size_t{kPngs});
    ASSERT_TRUE(velk.WaitForCount("compress >>> ", kPngs));
    WriteFile(velk.images / "photo.jpg", kProgressJpeg.bytes);
    const json photo = json::parse(Post(velk.port, "/include", json{{"paths", {"photo.jpg"}}}.dump()).body)["files"];
    ASSERT_EQ(photo.size(), 1u);
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return std::filesystem::exists(velk.tools.Dir() / "cjpeg-mod.args"); }));
    // One of them was edited since: refused, and told as such in its turn.
    WriteFile(velk.images / "p07.png", kProgressPng.bytes + "edited");

    json ids = json::array();
    for (const json& file : pngs) ids.push_back(file["id"]);
    ids.push_back(photo[0]["id"]);
    const std::size_t total = ids.size();
    auto reply = std::async(std::launch::async, [&] { return Post(velk.port, "/restore", json{{"ids", ids}}.dump()); });

    std::string refusal;
    for (std::size_t done = 1; done < total; ++done) {
        const json event = NextEventOf(every, {"RESTORE_SUCCESS", "RESTORE_FAILED", "IMAGE_RESTORED"});
        const json& file = pngs[done - 1];
        ASSERT_EQ(event["id"], file["id"]) << event.dump();
        EXPECT_EQ(event["done"], done);
        EXPECT_EQ(event["total"], total);
        ASSERT_EQ(event["files"].size(), 1u);
        EXPECT_EQ(event["files"][0]["id"], file["id"]);
        if (file["path"] == "p07.png") {
            EXPECT_EQ(event["event"], "RESTORE_FAILED");
            refusal = event["reason"];
        } else {
            EXPECT_EQ(event["event"], "RESTORE_SUCCESS");
            EXPECT_EQ(event["files"][0]["state"], "idle");
            EXPECT_FALSE(event["files"][0].contains("compressedSize"));
            // Told once it is back, not before.
            EXPECT_TRUE(ReadFile(velk.images / file["path"].get<std::string>()) == kProgressPng.bytes);
        }
    }
    // Every other image is told of while the photo's restore still waits.
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    std::ofstream(gate) << "go\n";
    const json last = NextEventOf(every, {"RESTORE_SUCCESS", "RESTORE_FAILED", "IMAGE_RESTORED"});
    EXPECT_EQ(last["event"], "RESTORE_SUCCESS") << last.dump();
    EXPECT_EQ(last["id"], photo[0]["id"]);
    EXPECT_EQ(last["done"], total);
    // Then all of them at once, as before.
    const json restored = NextEventOf(every, {"RESTORE_SUCCESS", "RESTORE_FAILED", "IMAGE_RESTORED"});
    EXPECT_EQ(restored["event"], "IMAGE_RESTORED");
    EXPECT_EQ(restored["files"].size(), total - 1);
    const json answer = json::parse(reply.get().body);
    EXPECT_EQ(answer["restored"].size(), total - 1);
    ASSERT_EQ(answer["refused"].size(), 1u);
    EXPECT_EQ(answer["refused"][0]["reason"], refusal);
    EXPECT_FALSE(refusal.empty());
    EXPECT_TRUE(ReadFile(velk.images / "photo.jpg") == kProgressJpeg.bytes);
}

TEST(Progress, AnIncludeTellsHowManyImagesItsWalkFoundBeforeItsReply) {
    testing_support::VelkService velk;
    velk.tools.AddShrinking(kProgressPng.valid);
    // Not images by their bytes: found by the walk, then failed before any tool.
    constexpr int kFolders = 5;
    constexpr int kPerFolder = 500;
    for (int folder = 0; folder < kFolders; ++folder) {
        std::filesystem::create_directory(velk.images / fmt::format("f{}", folder));
        for (int i = 0; i < kPerFolder; ++i) WriteFile(velk.images / fmt::format("f{}/{:03}.png", folder, i), "x");
    }
    velk.Start();
    testing_support::WsClient every(velk.port, "/ws?events=all");
    // Read as they come: the compressions that fail at once tell more events
    // than a client may leave unread.
    auto told = std::async(std::launch::async, [&every] {
        std::vector<json> progress;
        for (json event = NextEventOf(every, {"INCLUDE_PROGRESS", "IMAGE_ADDED"}); event["event"] == "INCLUDE_PROGRESS";
             event = NextEventOf(every, {"INCLUDE_PROGRESS", "IMAGE_ADDED"})) {
            progress.push_back(event);
        }
        return progress;
    });
    const json reply = json::parse(Post(velk.port, "/include", json{{"paths", {"."}}}.dump()).body);
    ASSERT_EQ(reply["files"].size(), std::size_t{kFolders * kPerFolder});
    ASSERT_TRUE(reply["include"].is_string()) << reply.dump().substr(0, 200);
    // The events came before the images were added, which is before the reply.
    const std::vector<json> progress = told.get();
    ASSERT_FALSE(progress.empty());
    // The first once a thousand were found, then a thousand more at a time
    // at most ten times a second.
    EXPECT_EQ(progress[0]["found"], 1000);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["include"], reply["include"]);
        EXPECT_EQ(progress[i]["found"].get<int>() % 1000, 0) << progress[i].dump();
        if (i > 0) {
            EXPECT_GT(progress[i]["found"], progress[i - 1]["found"]);
        }
    }
    // Another include, another number.
    const json again = json::parse(Post(velk.port, "/include", json{{"paths", {"f0"}}}.dump()).body);
    EXPECT_TRUE(again["files"].empty());
    EXPECT_NE(again["include"], reply["include"]);
}

}  // namespace
