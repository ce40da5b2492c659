// What the command does to images on the service's cache shows in the
// running service: a restore elsewhere makes an image an original again
// (and compressible again), a compression elsewhere makes it compressed, and
// every image reply serves the file as it is now.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/ws_client.hpp"

namespace changes_elsewhere {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::Get;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::WriteFile;

const testing_support::PaddedImage kPaddedPhoto = testing_support::PaddedJpeg(400);

// A service with one JPEG it has compressed, and a client of all its events.
struct Compressed {
    testing_support::VelkService velk;
    std::string path;
    std::string id;
    std::unique_ptr<testing_support::WsClient> events;

    Compressed() {
        velk.tools.AddShrinking(kPaddedPhoto.valid, kPaddedPhoto.valid);
        path = velk.images / "photo.jpg";
        WriteFile(path, kPaddedPhoto.bytes);
        velk.Start();
        events = std::make_unique<testing_support::WsClient>(velk.port, "/ws?events=all");
        const json files = json::parse(Post(velk.port, "/include", json{{"paths", {path}}}.dump()).body)["files"];
        id = files.at(0).at("id").get<std::string>();
        WaitFor("COMPRESS_SUCCESS");
    }

    // The next event of this kind for the image (others are passed over);
    // each read has the client's deadline. An IMAGE_STATE event gives the
    // image's record.
    json WaitFor(const std::string& kind) {
        for (;;) {
            const json event = json::parse(events->Read());
            if (event.value("event", "") != kind) continue;
            if (kind == "IMAGE_STATE") {
                for (const auto& file : event.at("files")) {
                    if (file.value("id", "") == id) return file;
                }
            } else if (event.value("id", "") == id) {
                return event;
            }
        }
    }

    // "velk compress [-restore] path" on the same cache, as a user runs it.
    void Command(std::vector<std::string> words) const {
        std::vector<std::string> argv{
            VELK_BINARY, "-binDir", velk.tools.Dir().Path().string(), "-cacheDir", velk.cache.Path().string(),
            "compress"};
        argv.insert(argv.end(), words.begin(), words.end());
        testing_support::ChildProcess command(argv, {{"GOPATH", std::nullopt}, {"velk_debug", std::nullopt}});
        ASSERT_EQ(command.Wait(60s), 0) << command.Stdout() << command.Stderr();
    }

    json Listed() const {
        const json files = json::parse(Get(velk.port, "/images").body)["files"];
        for (const auto& file : files) {
            if (file.value("id", "") == id) return file;
        }
        return {};
    }
};

TEST(ChangesElsewhere, ARestoreByTheCommandShowsAndTheImageCompressesAndRestoresAgain) {
    Compressed bench;
    bench.Command({"-restore", bench.path});
    ASSERT_EQ(ReadFile(bench.path), kPaddedPhoto.bytes);

    // Told without any request about the image.
    const json told = bench.WaitFor("IMAGE_STATE");
    EXPECT_EQ(told.value("state", ""), "idle");
    EXPECT_FALSE(told.contains("compressedSize"));
    const json listed = bench.Listed();
    EXPECT_EQ(listed.value("state", ""), "idle");
    EXPECT_EQ(listed.value("originalSize", 0), static_cast<int>(kPaddedPhoto.bytes.size()));
    EXPECT_FALSE(listed.contains("compressedSize"));
    EXPECT_EQ(Get(bench.velk.port, "/image/" + bench.id + "/compressed").status, 404u);
    EXPECT_EQ(Get(bench.velk.port, "/image/" + bench.id + "/original").body, kPaddedPhoto.bytes);

    ASSERT_EQ(Post(bench.velk.port, "/compress", json{{"ids", {bench.id}}}.dump()).status, 200u);
    EXPECT_EQ(bench.WaitFor("COMPRESS_SUCCESS").value("compressedSize", 0), kPaddedPhoto.valid);
    EXPECT_EQ(ReadFile(bench.path), kPaddedPhoto.bytes.substr(0, kPaddedPhoto.valid));
    const json restored = json::parse(Post(bench.velk.port, "/restore", json{{"ids", {bench.id}}}.dump()).body);
    EXPECT_EQ(restored["restored"], json::array({bench.id})) << restored.dump();
    EXPECT_EQ(ReadFile(bench.path), kPaddedPhoto.bytes);
}

TEST(ChangesElsewhere, ACompressionByTheCommandShowsAsCompressedWithItsOriginal) {
    Compressed bench;
    const json restored = json::parse(Post(bench.velk.port, "/restore", json{{"ids", {bench.id}}}.dump()).body);
    ASSERT_EQ(restored["restored"], json::array({bench.id})) << restored.dump();
    ASSERT_EQ(bench.Listed().value("state", ""), "idle");

    bench.Command({bench.path});
    ASSERT_EQ(ReadFile(bench.path), kPaddedPhoto.bytes.substr(0, kPaddedPhoto.valid));

    const json told = bench.WaitFor("IMAGE_STATE");
    EXPECT_EQ(told.value("state", ""), "compressed");
    EXPECT_EQ(told.value("compressedSize", 0), kPaddedPhoto.valid);
    const json listed = bench.Listed();
    EXPECT_EQ(listed.value("state", ""), "compressed");
    EXPECT_EQ(listed.value("compressedSize", 0), kPaddedPhoto.valid);
    EXPECT_EQ(listed.value("originalSize", 0), static_cast<int>(kPaddedPhoto.bytes.size()));
    EXPECT_EQ(Get(bench.velk.port, "/image/" + bench.id + "/original").body, kPaddedPhoto.bytes);
    EXPECT_EQ(Get(bench.velk.port, "/image/" + bench.id + "/compressed").body,
              kPaddedPhoto.bytes.substr(0, kPaddedPhoto.valid));
    // And the service's restore puts the original back.
    const json again = json::parse(Post(bench.velk.port, "/restore", json{{"ids", {bench.id}}}.dump()).body);
    EXPECT_EQ(again["restored"], json::array({bench.id})) << again.dump();
    EXPECT_EQ(ReadFile(bench.path), kPaddedPhoto.bytes);
}

// Put back by hand, no record changes: the reply still looks at the file.
TEST(ChangesElsewhere, AnImageReplyServesTheFileAsItIsNow) {
    const struct {
        std::string name;
        std::string content;
        std::string state;
    } cases[] = {
        {"the original copied back", kPaddedPhoto.bytes, "idle"},
        {"an edit saved over the result", kPaddedPhoto.bytes.substr(0, kPaddedPhoto.valid) + "edited", "idle"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Compressed bench;
        WriteFile(bench.path, each.content);
        EXPECT_EQ(Get(bench.velk.port, "/image/" + bench.id + "/compressed").status, 404u);
        EXPECT_EQ(Get(bench.velk.port, "/image/" + bench.id + "/original").body, each.content);
        const json listed = bench.Listed();
        EXPECT_EQ(listed.value("state", ""), each.state);
        EXPECT_EQ(listed.value("originalSize", 0), static_cast<int>(each.content.size()));
        // Nothing to restore: the file is the user's.
        const json refused = json::parse(Post(bench.velk.port, "/restore", json{{"ids", {bench.id}}}.dump()).body);
        EXPECT_EQ(refused["restored"], json::array()) << refused.dump();
        EXPECT_EQ(ReadFile(bench.path), each.content);
    }
}

}  // namespace changes_elsewhere
