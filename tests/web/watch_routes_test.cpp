// The watched folders through the real binary's routes: /watch includes and
// watches, the list tells each folder's state, the page hears of changes,
// bad requests are answered as the other routes answer them, and watching
// resumes after a restart.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using nlohmann::json;
using testing_support::Get;
using testing_support::HttpCall;
using testing_support::Post;
using testing_support::Request;
using testing_support::WriteFile;

// One image serves all the tests here: its bytes fill the files and its valid field goes to
// AddShrinking. A test that needs a second image appends a byte to the bytes, so the two files
// differ in content.
const testing_support::PaddedImage kWatchedPng = testing_support::PaddedPng(250);

// The outer braces hold a pair that starts with a string, so they make an object, and the inner
// ones make a list of one: Body("/a") gives {"paths":["/a"]}.
json Body(const std::string& path) { return json{{"paths", {path}}}; }

TEST(WatchRoutes, AWatchedFolderIsIncludedListedAndTakesWhatArrives) {
    testing_support::VelkService velk;
    velk.extraArguments = {"-settle", "100ms"};
    velk.tools.AddShrinking(kWatchedPng.valid);
    const std::string folder = velk.images / "Shots";
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/before.png", kWatchedPng.bytes);
    velk.Start();
    // The page connects before the folder is watched, since a client gets only the events made
    // after it connected.
    testing_support::WsClient page(velk.port, "/ws?events=all");

    const auto reply = Post(velk.port, "/watch", Body(folder).dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json watched = json::parse(reply.body);
    ASSERT_EQ(watched["files"].size(), 1u);
    EXPECT_EQ(watched["files"][0]["path"], folder + "/before.png");
    EXPECT_TRUE(watched["include"].is_string());
    ASSERT_EQ(watched["watches"].size(), 1u);
    EXPECT_EQ(watched["watches"][0]["path"], folder);
    EXPECT_EQ(watched["watches"][0]["state"], "watching");
    // The time differs with each run, so only its UTC mark is checked.
    EXPECT_TRUE(watched["watches"][0]["since"].get<std::string>().ends_with("Z"));

    // The page hears of the new folder.
    for (;;) {
        // Other kinds of event share this socket, and a WATCHES event may tell an earlier state,
        // so reading goes on until one lists a single folder as watching.
        const json event = json::parse(page.Read());
        if (event["event"] != "WATCHES") continue;
        if (event["watches"].size() == 1 && event["watches"][0]["state"] == "watching") break;
    }
    // Written only once the folder is known to be watched, so this file arrives by the watch and
    // not by the include that /watch makes.
    WriteFile(folder + "/after.png", kWatchedPng.bytes + "x");
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + folder + "/after.png", 1));
    const json list = json::parse(Get(velk.port, "/watches").body);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 1u);
    // before.png came with the include and after.png with the watch; the wait for its log line
    // above keeps this count from being read too early.
    EXPECT_EQ(list[0]["images"], 2);
    EXPECT_FALSE(list[0].contains("reason"));

    const auto unwatched = Post(velk.port, "/unwatch", Body(folder).dump());
    ASSERT_EQ(unwatched.status, 200u);
    EXPECT_EQ(json::parse(unwatched.body), (json{{"ack", true}, {"watches", json::array()}}));
    // Unwatching ends only the watch: both images stay in the list.
    EXPECT_EQ(json::parse(Get(velk.port, "/images").body)["files"].size(), 2u);
}

TEST(WatchRoutes, BadRequestsAreAnsweredAsTheOtherRoutesAnswerThem) {
    testing_support::VelkService velk;
    WriteFile(velk.images / "file.png", kWatchedPng.bytes);
    velk.Start();
    const std::string cache = velk.cache.Path().string();
    // A path that cannot be watched, or an empty list, expects 400; a body of the wrong shape, or
    // one that is no JSON, expects 500; a good body sent as text/plain expects 415.
    const struct {
        std::string body;
        std::string contentType;
        unsigned status;
        // Empty when only the status is compared.
        std::string error;
    } cases[] = {
        {Body(velk.images / "file.png").dump(), "application/json", 400, velk.images / "file.png" + ": not a folder"},
        {Body(cache).dump(), "application/json", 400,
         cache + ": velk's cache folder holds its backups and is never watched"},
        {Body(velk.images / "missing").dump(), "application/json", 400, ""},
        {R"({"paths":[]})", "application/json", 400, "no folder to watch"},
        {Body(velk.images.Path().string()).dump(), "text/plain", 415, ""},
        {R"({"paths":"not a list"})", "application/json", 500, ""},
        {"not json", "", 500, ""},
    };
    for (const auto& one : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // The case without a content type adds no header and still expects 500, not 415.
        if (!one.contentType.empty()) headers.emplace_back("Content-Type", one.contentType);
        const auto reply = Request(velk.port, HttpCall{"POST", "/watch", one.body, headers});
        EXPECT_EQ(reply.status, one.status) << one.body;
        if (!one.error.empty()) {
            EXPECT_EQ(json::parse(reply.body)["error"], one.error) << one.body;
        }
    }
    // No refused request left a watch behind, not even the text/plain one, whose body names a real
    // folder.
    EXPECT_EQ(json::parse(Get(velk.port, "/watches").body), json::array());
    EXPECT_EQ(Request(velk.port, HttpCall{"POST", "/unwatch", "{}", {{"Content-Type", "text/plain"}}}).status, 415u);
}

TEST(WatchRoutes, WatchingResumesAfterARestartWithTheFoldersImages) {
    testing_support::VelkService velk;
    velk.extraArguments = {"-settle", "100ms"};
    velk.tools.AddShrinking(kWatchedPng.valid);
    const std::string folder = velk.images / "Shots";
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/a.png", kWatchedPng.bytes);
    velk.Start();
    ASSERT_EQ(Post(velk.port, "/watch", Body(folder).dump()).status, 200u);
    // The first run has to get this far before it ends, because the second is expected to list
    // a.png as compressed.
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + folder + "/a.png", 1));
    velk.process.reset();

    // Nothing is running to see this file arrive, so the next start has to find it in the folder.
    WriteFile(folder + "/while-stopped.png", kWatchedPng.bytes + "y");
    velk.port = testing_support::FreePort();
    velk.Start();
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + folder + "/while-stopped.png", 1));
    const json list = json::parse(Get(velk.port, "/watches").body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], folder);
    const json files = json::parse(Get(velk.port, "/images").body)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["state"], "compressed");
    // The first run logged this line, so a count of zero covers the second run alone: a.png kept
    // its state and was not compressed again.
    EXPECT_EQ(velk.Count("compress >>> " + folder + "/a.png"), 0);
}

}  // namespace

namespace {

TEST(WatchRoutes, NoIncludeTakesAnImageFromTheCacheFolder) {
    testing_support::VelkService velk;
    velk.tools.AddShrinking(kWatchedPng.valid);
    velk.Start();
    const std::string cache = velk.cache.Path().string();
    std::filesystem::create_directories(cache + "/thumbnails");
    WriteFile(cache + "/stray.png", kWatchedPng.bytes);
    const std::string thumbnail = cache + "/thumbnails/0123456789abcdef0123456789abcdef.png";
    WriteFile(thumbnail, kWatchedPng.bytes);
    // The folder, a folder within it, an image named directly, and a roundabout spelling: for a
    // cache at /tmp/c the last is /tmp/c/../c.
    for (const std::string& path :
         {cache, cache + "/thumbnails", thumbnail, cache + "/../" + velk.cache.Path().filename().string()}) {
        const auto reply = Post(velk.port, "/include", Body(path).dump());
        ASSERT_EQ(reply.status, 200u) << path;
        // Unlike /watch, which answers 400 for the cache folder, /include answers 200 and takes
        // nothing.
        EXPECT_EQ(json::parse(reply.body)["files"], json::array()) << path;
    }
    EXPECT_EQ(json::parse(Get(velk.port, "/images").body)["files"], json::array());
}

}  // namespace
