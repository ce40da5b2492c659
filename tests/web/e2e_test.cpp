// The whole service with the real tools folder: two front ends listening on
// WebSockets while a folder of real images is included, compressed, fetched
// and restored.
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/img/thumbnail.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Get;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Reads events until every identifier has had its start and its end.
std::vector<json> EventsUntilAllEnded(testing_support::WsClient& client, std::size_t images) {
    // An end is counted, not matched to an identifier: whatever is not a COMPRESS_START adds one.
    // For three images the loop returns right after the third such event, so the caller has to
    // check by itself that each image got its own pair. With zero images nothing is read.
    std::vector<json> events;
    std::size_t ends = 0;
    while (ends < images) {
        events.push_back(json::parse(client.Read()));
        if (events.back()["event"] != "COMPRESS_START") ++ends;
    }
    return events;
}

TEST(EndToEnd, CompressesReportsServesAndRestoresRealImages) {
    const TempDir images, cache;
    // The map keeps the names sorted as photo.jpg, small.png, wide.png. The checks on files[0] and
    // files[2] further down count on the reply listing the images in that same order, so a new
    // sample can shift those indexes.
    std::map<std::string, std::string> originals{
        {"photo.jpg", testing_support::PhotoJpeg(640, 480, 95)},
        {"wide.png", testing_support::PhotoPng(900, 300)},
        {"small.png", testing_support::PhotoPng(120, 90)},
    };
    for (const auto& [name, bytes] : originals) WriteFile(images / name, bytes);

    const int port = testing_support::FreePort();
    // In debug mode, which logs a WebSocket's opening.
    testing_support::ChildProcess velk(
        {VELK_BINARY, "-port", std::to_string(port), "-binDir", VELK_TOOLS_DIR, "-cacheDir", cache.Path().string()},
        {{"velk_debug", "1"}});
    ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk.Stderr();
    // Both sockets are opened before the include, because an event sent earlier than a client's
    // connection would be missing from what it reads.
    testing_support::WsClient first(port), second(port);
    // The log line with the second client's address shows that the service has taken up that
    // socket. Without this wait the include could run first, and the two lists of events could
    // differ.
    ASSERT_TRUE(velk.WaitForStdout("+++ " + second.Address(), 5s));

    const json files =
        json::parse(Post(port, "/include", json{{"paths", {images.Path().string()}}}.dump()).body)["files"];
    ASSERT_EQ(files.size(), 3u);
    std::map<std::string, std::string> nameOf;
    for (const auto& file : files) nameOf[file["id"]] = std::filesystem::path(std::string(file["path"])).filename();

    const auto heard = EventsUntilAllEnded(first, 3);
    // The vectors are compared whole, so the order of the events has to agree as well as their
    // content.
    EXPECT_EQ(EventsUntilAllEnded(second, 3), heard);  // both front ends hear the same
    std::map<std::string, std::vector<json>> byImage;
    for (const auto& event : heard) {
        ASSERT_TRUE(event["id"].is_string()) << event;
        byImage[event["id"]].push_back(event);
    }
    ASSERT_EQ(byImage.size(), 3u);

    const json listed = json::parse(Get(port, "/images").body);
    for (const auto& record : listed["files"]) {
        const std::string id = record["id"];
        const std::string name = nameOf[id];
        SCOPED_TRACE(name);
        const auto& events = byImage[id];
        // Events of different images may interleave, but within one image there must be exactly
        // two, the start before the end.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], (json{{"event", "COMPRESS_START"}, {"id", id}}));
        const std::string path = images / name;
        // Both outcomes are accepted here, since whether a small picture shrinks is up to the real
        // tools. The two images that must shrink are checked after the loop.
        if (events[1]["event"] == "COMPRESS_SUCCESS") {
            EXPECT_EQ(events[1]["compressedSize"], record["compressedSize"]);
            EXPECT_LT(record["compressedSize"].get<std::int64_t>(), record["originalSize"].get<std::int64_t>());
            EXPECT_EQ(record["compressedSize"], std::filesystem::file_size(path));
            EXPECT_EQ(Get(port, "/image/" + id + "/compressed").body, ReadFile(path));
        } else {
            EXPECT_EQ(events[1], (json{{"error", "COMPRESS_LARGER"}, {"event", "COMPRESS_FAILED"}, {"id", id}}));
            EXPECT_FALSE(record.contains("compressedSize"));
            EXPECT_EQ(ReadFile(path), originals[name]);
        }
        // The original is served in either case, also when the file in the folder now holds the
        // compressed bytes.
        EXPECT_EQ(Get(port, "/image/" + id + "/original").body, originals[name]);

        const auto thumbnail = Get(port, "/image/" + id + "/thumbnail");
        ASSERT_EQ(thumbnail.status, 200u);
        EXPECT_EQ(thumbnail.Header("content-type"), "image/png");
        // MakeThumbnail takes a path, so the reply is stored first. It goes to the cache folder
        // because one more file among the images would break the count of three at the end.
        WriteFile(cache / "fetched.png", thumbnail.body);
        const util::Result<img::Image> decoded = img::MakeThumbnail(cache / "fetched.png");
        ASSERT_TRUE(decoded) << decoded.Error().Text();
        EXPECT_LE(decoded->width, 400u);
        EXPECT_LE(decoded->height, 400u);
        // The longer side is brought to 400: 640x480 gives 400x300 and 900x300 gives 400 in width.
        // The 120x90 picture is below the limit already and is exempt.
        EXPECT_TRUE(decoded->width == 400 || decoded->height == 400 || name == "small.png");
    }
    // The photo and the large picture do get smaller with the real tools.
    EXPECT_EQ(byImage[files[0]["id"]][1]["event"], "COMPRESS_SUCCESS");  // photo.jpg
    EXPECT_EQ(byImage[files[2]["id"]][1]["event"], "COMPRESS_SUCCESS");  // wide.png

    json ids = json::array();
    for (const auto& file : files) ids.push_back(file["id"]);
    // The reply names what came back, and what was not compressed to begin with.
    const json restored = json::parse(Post(port, "/restore", json{{"ids", ids}}.dump()).body);
    EXPECT_EQ(restored["success"], true);
    for (const auto& file : files) {
        const bool compressed = byImage[file["id"]][1]["event"] == "COMPRESS_SUCCESS";
        // A search rather than a comparison of lists, so the order of the identifiers in the reply
        // does not matter.
        const bool named = std::find(restored["restored"].begin(), restored["restored"].end(), file["id"]) !=
                           restored["restored"].end();
        EXPECT_EQ(named, compressed) << file["path"];
    }
    for (const auto& [name, bytes] : originals) {
        // Comparing inside EXPECT_TRUE makes a failure print the name instead of two whole binary
        // images.
        EXPECT_TRUE(ReadFile(images / name) == bytes) << name << " differs from its original after restore";
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(images.Path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left.size(), 3u) << "temporary files were left behind";
}

}  // namespace
