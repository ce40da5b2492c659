// The real binary's list beyond one run and beyond one client: the image
// paths it keeps for the next start (GET /added), and the list's events for
// the WebSocket clients that ask for every event.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Get;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::WriteFile;

const testing_support::PaddedImage kListPng = testing_support::PaddedPng(600);

json ListFiles(const testing_support::HttpReply& reply) { return json::parse(reply.body)["files"]; }

TEST(List, ItsImagePathsComeBackAfterARestartByteForByte) {
    testing_support::VelkService velk;
    velk.debug = true;  // a compression's start is a debug record
    velk.tools.AddShrinking(kListPng.valid);
    const std::string folder = velk.images.Path().string();
    // A name that is not UTF-8 (Latin-1 "café"), and names that are.
    for (const std::string name : {"a.png", "caf\xe9.png", "d.png"}) WriteFile(velk.images / name, kListPng.bytes);
    velk.Start();
    const json files = ListFiles(Post(velk.port, "/include", json{{"paths", {folder}}}.dump()));
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(velk.WaitForCount("compress >>> ", 3));
    // One image of the included folder leaves the list and stays out; one
    // its owner restores stays as it is.
    ASSERT_EQ(files[0]["path"], folder + "/a.png");
    ASSERT_EQ(files[2]["path"], folder + "/d.png");
    ASSERT_EQ(Post(velk.port, "/remove", json{{"ids", {files[2]["id"]}}}.dump()).status, 200u);
    ASSERT_EQ(Post(velk.port, "/restore", json{{"ids", {files[0]["id"]}}}.dump()).status, 200u);
    const std::string runs = velk.tools.Runs();

    // Killed, not stopped: what a reply said is kept is on disk.
    velk.process.reset();
    velk.Start();
    EXPECT_TRUE(ListFiles(Get(velk.port, "/images")).empty());  // the registry starts empty, as ever
    const testing_support::HttpReply added = Get(velk.port, "/added");
    ASSERT_EQ(added.status, 200u);
    EXPECT_EQ(json::parse(added.body), (json{{"encodedPaths", {folder + "/a.png", folder + "/caf%E9.png"}},
                                             {"paths", {folder + "/a.png", folder + "/caf\xef\xbf\xbd.png"}}}));

    const json back =
        ListFiles(Post(velk.port, "/include", json{{"encodedPaths", json::parse(added.body)["encodedPaths"]}}.dump()));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]["state"], "idle") << back[0].dump();
    EXPECT_EQ(back[1]["state"], "compressed") << back[1].dump();
    EXPECT_EQ(velk.Count("compress ... "), 0);
    EXPECT_EQ(velk.tools.Runs(), runs);
    EXPECT_EQ(ReadFile(velk.images / "a.png"), kListPng.bytes);
    // The path came back as the file's own bytes: its original goes back there.
    ASSERT_EQ(Post(velk.port, "/restore", json{{"ids", {back[1]["id"]}}}.dump()).status, 200u);
    EXPECT_EQ(ReadFile(velk.images / "caf\xe9.png"), kListPng.bytes);
    // Asked for, the restored one is compressed again.
    ASSERT_EQ(Post(velk.port, "/compress", json{{"ids", {back[0]["id"]}}}.dump()).status, 200u);
    ASSERT_TRUE(velk.WaitForCount("compress >>> " + folder + "/a.png", 1));
}

// Reads events until the one that pred picks, with every event before it.
template <class Pred>
std::vector<std::string> ReadEventsUntil(testing_support::WsClient& client, Pred pred) {
    std::vector<std::string> events;
    do {
        events.push_back(client.Read());
    } while (!pred(json::parse(events.back())));
    return events;
}

TEST(Events, APlainClientHearsOnlyCompressionsAndOneThatAsksHearsTheListToo) {
    testing_support::VelkService velk;
    velk.debug = true;  // a WebSocket's opening is a debug record
    velk.tools.AddShrinking(kListPng.valid);
    for (const std::string name : {"a.png", "b.png"}) WriteFile(velk.images / name, kListPng.bytes);
    velk.Start();
    testing_support::WsClient plain(velk.port);
    testing_support::WsClient every(velk.port, "/ws?events=all");
    ASSERT_TRUE(velk.WaitForCount("+++ " + every.Address(), 1));
    ASSERT_TRUE(velk.WaitForCount("+++ " + plain.Address(), 1));

    const json files = ListFiles(Post(velk.port, "/include", json{{"paths", {velk.images.Path().string()}}}.dump()));
    ASSERT_EQ(files.size(), 2u);
    const std::string a = files[0]["id"];
    const std::string b = files[1]["id"];
    ASSERT_TRUE(velk.WaitForCount("compress >>> ", 2));
    ASSERT_EQ(Post(velk.port, "/restore", json{{"ids", {a}}}.dump()).status, 200u);
    ASSERT_EQ(Post(velk.port, "/remove", json{{"ids", {b}}}.dump()).status, 200u);
    // Compressed again: its success is the last event both clients get.
    ASSERT_EQ(Post(velk.port, "/compress", json{{"ids", {a}}}.dump()).status, 200u);
    int successes = 0;
    const auto lastSuccess = [&successes, a](const json& event) {
        return event["event"] == "COMPRESS_SUCCESS" && event["id"] == a && ++successes == 2;
    };

    for (const std::string& text : ReadEventsUntil(plain, lastSuccess)) {
        const std::string name = json::parse(text)["event"];
        EXPECT_TRUE(name == "COMPRESS_START" || name == "COMPRESS_SUCCESS" || name == "COMPRESS_FAILED") << text;
    }
    successes = 0;
    std::vector<std::string> list;
    for (const std::string& text : ReadEventsUntil(every, lastSuccess)) {
        if (!json::parse(text)["event"].get<std::string>().starts_with("COMPRESS_")) list.push_back(text);
    }
    const std::string path = velk.images.Path().string();
    const auto record = [&path](const std::string& id, const std::string& name, const std::string& state) {
        return fmt::format(R"({{"id":"{}","originalSize":{},"path":"{}/{}","state":"{}"}})", id, kListPng.bytes.size(),
                           path, name, state);
    };
    // Compact, names in byte order, the records as /images lists them.
    ASSERT_EQ(list.size(), 5u) << json(list).dump(1);
    const json addedFiles = json::parse(list[0])["files"];
    ASSERT_EQ(addedFiles.size(), 2u);
    EXPECT_TRUE(list[0].starts_with(R"({"event":"IMAGE_ADDED","files":[{)")) << list[0];
    EXPECT_EQ(addedFiles[0]["path"], path + "/a.png");
    EXPECT_EQ(addedFiles[1]["id"], b);
    // The restore tells of its one image as it comes back, then of all.
    EXPECT_EQ(list[1], R"({"done":1,"event":"RESTORE_SUCCESS","files":[)" + record(a, "a.png", "idle") + R"(],"id":")" +
                           a + R"(","total":1})");
    EXPECT_EQ(list[2], R"({"event":"IMAGE_RESTORED","files":[)" + record(a, "a.png", "idle") + "]}");
    EXPECT_EQ(list[3], R"({"event":"IMAGE_REMOVED","ids":[")" + b + R"("]})");
    // Queued again; the worker may have taken it by the time the event was made.
    EXPECT_TRUE(list[4] == R"({"event":"IMAGE_STATE","files":[)" + record(a, "a.png", "waiting") + "]}" ||
                list[4] == R"({"event":"IMAGE_STATE","files":[)" + record(a, "a.png", "compressing") + "]}")
        << list[4];
}

}  // namespace
