// The HTTP API of the real binary, with fake tools and a private cache: the
// main path through the process, and what only whole connections show. The
// routes one by one are checked in process (task_routes_test.cpp).
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_pipe.hpp"
#include "tests/support/velk_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::FakeTools;
using testing_support::Get;
using testing_support::HttpCall;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Whole small images with padding that the fake tools cut off.
const testing_support::PaddedImage kPngSample = testing_support::PaddedPng(300);
const testing_support::PaddedImage kJpegSample = testing_support::PaddedJpeg(300);
const std::string& kPng = kPngSample.bytes;
const std::string& kJpeg = kJpegSample.bytes;

enum class Tools { Shrink, KeepAll };

struct Service : testing_support::VelkService {
    explicit Service(Tools kind = Tools::Shrink) {
        if (kind == Tools::Shrink) {
            tools.AddShrinking(kPngSample.valid, kJpegSample.valid);
        } else {
            tools.AddShrinking(1 << 30);  // nothing gets smaller: images stay as they are
        }
        Start();
    }
    json Images() { return json::parse(Get(port, "/images").body)["files"]; }
    // The list once the service has logged this many successful compressions.
    json AfterCompressions(int count) {
        EXPECT_TRUE(WaitForCount("compress >>> ", count));
        return Images();
    }
};

TEST(Api, CompressionShowsInTheListAndTheImageRoute) {
    Service service;
    WriteFile(service.images / "a.png", kPng);
    const auto added = json::parse(Post(service.port, "/include", R"({"paths":["a.png", "missing.png"]})").body);
    ASSERT_EQ(added["files"].size(), 1u);
    EXPECT_EQ(added["files"][0]["path"], "a.png");  // relative to the service's folder
    const std::string id = added["files"][0]["id"];
    const json files = service.AfterCompressions(1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["compressedSize"], kPngSample.valid);

    const auto original = Get(service.port, "/image/" + id + "/original");
    EXPECT_EQ(original.status, 200u);
    EXPECT_EQ(original.body, kPng);                           // the backup: the image before compression
    EXPECT_EQ(original.Header("content-type"), "image/png");  // sniffed: the backup has no extension
    const auto compressed = Get(service.port, "/image/" + id + "/compressed");
    EXPECT_EQ(compressed.status, 200u);
    EXPECT_EQ(compressed.body, kPng.substr(0, kPngSample.valid));
    // The path works in place of the identifier.
    EXPECT_EQ(Get(service.port, "/image/a.png/compressed").body, kPng.substr(0, kPngSample.valid));

    // What matches no image is passed over; the reply names what came back.
    EXPECT_EQ(Post(service.port, "/restore", R"({"ids":["a.png","nothing"]})").body,
              "{\"refused\":[],\"restored\":[\"" + id + "\"],\"success\":true}\n");
    EXPECT_EQ(ReadFile(service.images / "a.png"), kPng);
    EXPECT_FALSE(service.Images()[0].contains("compressedSize"));
    EXPECT_EQ(Get(service.port, "/image/" + id + "/compressed").status, 404u);
    EXPECT_EQ(Get(service.port, "/image/" + id + "/original").body, kPng);

    EXPECT_EQ(Post(service.port, "/compress", json{{"ids", {id}}}.dump()).body, "{\"ack\":true}\n");
    EXPECT_EQ(service.AfterCompressions(2)[0]["compressedSize"], kPngSample.valid);
}

TEST(Api, AClientLeavingInTheMiddleOfAFileDoesNotHurtTheService) {
    Service service(Tools::KeepAll);
    WriteFile(service.images / "huge.jpg", "\xFF\xD8\xFF\xE0" + std::string(32 << 20, 'j'));
    const std::string id =
        json::parse(Post(service.port, "/include", R"({"paths":["huge.jpg"]})").body)["files"][0]["id"];
    for (int i = 0; i < 3; ++i) {
        testing_support::RawConnection socket(service.port);
        const std::string request = "GET /image/" + id + "/original HTTP/1.1\r\nHost: localhost\r\n\r\n";
        socket.Send(request);
        (void)socket.ReadSome(10s);
        // Closed with unread data: the service's next write meets a reset.
        socket.Close();
    }
    // Logged once the handler has given up on the reply.
    ASSERT_TRUE(service.WaitForCount("\"/image/" + id + "/original\"", 3));
    EXPECT_EQ(Get(service.port, "/info").status, 200u);
    EXPECT_EQ(service.process->Wait(0ms), std::nullopt);
}

TEST(Api, AClientThatStopsReadingAnImageHoldsUpNobody) {
    Service service(Tools::KeepAll);
    WriteFile(service.images / "huge.jpg", kJpeg + std::string(32 << 20, 'j'));
    const std::string id =
        json::parse(Post(service.port, "/include", R"({"paths":["huge.jpg"]})").body)["files"][0]["id"];
    ASSERT_TRUE(service.WaitForCount("compress !!! ", 1));
    testing_support::RawConnection stalled(service.port);
    const std::string request = "GET /image/" + id + "/original HTTP/1.1\r\nHost: localhost\r\n\r\n";
    stalled.Send(request);
    (void)stalled.ReadSome(10s);
    // The reply is under way and stuck; the image's own operations go on.
    const auto quick = [&](const std::string& method, const std::string& target, const std::string& body) {
        return Request(service.port, HttpCall{method, target, body, {}, 10s}).status;
    };
    EXPECT_EQ(quick("POST", "/restore", json{{"ids", {id}}}.dump()), 200u);
    EXPECT_EQ(quick("GET", "/images", ""), 200u);
    EXPECT_EQ(quick("POST", "/compress", json{{"ids", {id}}}.dump()), 200u);
    EXPECT_TRUE(service.WaitForCount("compress !!! ", 2));
}

TEST(Api, AWaitingImageRequestDoesNotHoldUpOtherConnections) {
    Service service;
    testing_support::ToolPipe started, finish;
    // The compression holds the image's lock until the test lets the tool finish.
    service.tools.Add("cjpeg-mod", started.Tell("started") + "; " + finish.Await() + "; head -c " +
                                       std::to_string(kJpegSample.valid) + " \"$8\"");
    WriteFile(service.images / "slow.jpg", kJpeg);
    const std::string id =
        json::parse(Post(service.port, "/include", R"({"paths":["slow.jpg"]})").body)["files"][0]["id"];
    ASSERT_EQ(started.ReadLine(), "started");

    testing_support::RawConnection waiting(service.port);
    // Asking first makes the service say when it has read the request, whose
    // handler then waits for the image's lock.
    const std::string request =
        "GET /image/" + id + "/compressed HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n\r\n";
    waiting.Send(request);
    const std::string interim = waiting.ReadThrough("\r\n\r\n", 30s);
    ASSERT_EQ(interim.rfind("HTTP/1.1 100 ", 0), 0u) << interim;

    for (const char* target : {"/info", "/images"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Get(service.port, target).status, 200u);
    }
    finish.Send();
    const std::string head = waiting.ReadThrough("\r\n\r\n", 30s);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kJpegSample.valid) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(waiting.ReadExactly(static_cast<std::size_t>(kJpegSample.valid), 30s),
              kJpeg.substr(0, kJpegSample.valid));
}

}  // namespace

namespace {

// What GET /cache says the originals take, as {files, bytes}.
std::pair<int, std::int64_t> OriginalsKept(int port) {
    const json cache = json::parse(Get(port, "/cache").body);
    return {cache["originals"]["files"].get<int>(), cache["originals"]["bytes"].get<std::int64_t>()};
}

}  // namespace

// The page's figure of the originals kept, "Keep compressed" and "forget it"
// on removal: the originals go, the results stay known as ours.
TEST(Api, KeepingCompressedAndRemovingWithForgetLetTheOriginalsGo) {
    Service service;
    const std::string otherJpeg = testing_support::PaddedJpeg(500).bytes;
    WriteFile(service.images / "a.png", kPng);
    WriteFile(service.images / "b.jpg", kJpeg);
    WriteFile(service.images / "c.jpg", otherJpeg);
    const json added =
        json::parse(Post(service.port, "/include", R"({"paths":["a.png","b.jpg","c.jpg"]})").body)["files"];
    ASSERT_EQ(added.size(), 3u);
    const std::string a = added[0]["id"], b = added[1]["id"], c = added[2]["id"];
    service.AfterCompressions(3);
    const auto all = static_cast<std::int64_t>(kPng.size() + kJpeg.size() + otherJpeg.size());
    EXPECT_EQ(OriginalsKept(service.port), std::make_pair(3, all));

    EXPECT_EQ(Post(service.port, "/forget", json{{"ids", {a}}}.dump()).body,
              "{\"forgotten\":[\"" + a + "\"],\"refused\":[],\"success\":true}\n");
    EXPECT_EQ(OriginalsKept(service.port), std::make_pair(2, all - static_cast<std::int64_t>(kPng.size())));
    EXPECT_EQ(service.Images()[0]["originalLetGo"], true);
    EXPECT_EQ(Post(service.port, "/restore", json{{"ids", {a}}}.dump()).body,
              "{\"refused\":[{\"id\":\"" + a +
                  "\",\"reason\":\"its original was let go when it was kept "
                  "compressed\"}],\"restored\":[],\"success\":true}\n");
    EXPECT_EQ(ReadFile(service.images / "a.png"), kPng.substr(0, kPngSample.valid));

    // Removed as before, the original stays; with "forget", it goes.
    EXPECT_EQ(Post(service.port, "/remove", json{{"ids", {c}}}.dump()).status, 200u);
    EXPECT_EQ(OriginalsKept(service.port).first, 2);
    EXPECT_EQ(Post(service.port, "/remove", json{{"ids", {b}}, {"forget", true}}.dump()).status, 200u);
    EXPECT_EQ(OriginalsKept(service.port), std::make_pair(1, static_cast<std::int64_t>(otherJpeg.size())));
    EXPECT_EQ(ReadFile(service.images / "b.jpg"), kJpeg.substr(0, kJpegSample.valid));

    // Included again, both are known as compressed: no tool runs on them again.
    const std::string runs = service.tools.Runs();
    const json again = json::parse(Post(service.port, "/include", R"({"paths":["b.jpg"]})").body)["files"];
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["state"], "compressed");
    EXPECT_EQ(again[0]["originalLetGo"], true);
    EXPECT_EQ(again[0]["originalSize"], kJpeg.size());
    EXPECT_EQ(service.tools.Runs(), runs);
}
