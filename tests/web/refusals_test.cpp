// What the real binary refuses or defuses: requests that a web page of
// anyone's could send, paths that name something other than they seem, and
// names that would write to the console as they please.
#include <sys/stat.h>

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
using testing_support::HttpCall;
using testing_support::Post;
using testing_support::Request;
using testing_support::WriteFile;

const testing_support::PaddedImage kSample = testing_support::PaddedPng(200);

struct ShrinkingService : testing_support::VelkService {
    ShrinkingService() {
        tools.AddShrinking(kSample.valid);
        Start();
    }
    // Asks the service afresh on each call, so comparing with an empty array shows that no image
    // has been taken in so far.
    json Images() const { return json::parse(Get(port, "/images").body)["files"]; }
};

TEST(Refusals, TheAnonymousOriginDrivesNothing) {
    ShrinkingService service;
    WriteFile(service.images / "a.png", kSample.bytes);
    // Browsers send "null" as the origin of pages without one of their own, such as sandboxed
    // frames, so any site can produce it.
    const std::vector<std::pair<std::string, std::string>> fromNowhere{{"Origin", "null"}};
    EXPECT_EQ(Request(service.port, HttpCall{"POST", "/include", R"({"paths":["a.png"]})", fromNowhere}).status, 403u);
    EXPECT_EQ(Request(service.port, HttpCall{"GET", "/images", "", fromNowhere}).status, 403u);
    // Apart from its origin the handshake is complete, so the 403 is not an answer to a malformed
    // upgrade.
    const auto upgrade = Request(service.port, HttpCall{"GET",
                                                        "/ws",
                                                        "",
                                                        {{"Origin", "null"},
                                                         {"Upgrade", "websocket"},
                                                         {"Connection", "Upgrade"},
                                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                         {"Sec-WebSocket-Version", "13"}}});
    EXPECT_EQ(upgrade.status, 403u);
    EXPECT_EQ(service.Images(), json::array());
}

TEST(Refusals, ABodyThatABrowserSendsWithoutAskingIsRefused) {
    ShrinkingService service;
    WriteFile(service.images / "a.png", kSample.bytes);
    const std::string body = R"({"paths":["a.png"]})";
    // A page may post these types to another origin without a CORS preflight, while
    // application/json makes the browser ask first.
    const struct {
        std::string type;
        unsigned status;
    } refused[] = {
        {"text/plain", 415},
        {"text/plain;charset=UTF-8", 415},
        {"application/x-www-form-urlencoded", 415},
        {"multipart/form-data; boundary=b", 415},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.type);
        const auto reply = Request(service.port, HttpCall{"POST", "/include", body, {{"Content-Type", c.type}}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "415 Unsupported Media Type\n");
        // Nothing has been included yet, so the id names no image; the type is still what decides
        // the answer.
        EXPECT_EQ(
            Request(service.port, HttpCall{"POST", "/compress", R"({"ids":["1"]})", {{"Content-Type", c.type}}}).status,
            c.status);
    }
    EXPECT_EQ(service.Images(), json::array());
    // The same body under the JSON type goes through, which pins the refusals above on the type
    // alone.
    const auto asJson =
        Request(service.port, HttpCall{"POST", "/include", body, {{"Content-Type", "application/json"}}});
    EXPECT_EQ(asJson.status, 200u);
    EXPECT_EQ(json::parse(asJson.body)["files"].size(), 1u);
}

TEST(Refusals, APathWithANulByteNamesNothing) {
    ShrinkingService service;
    WriteFile(service.images / "notes.txt", "not an image");
    const auto reply = Post(service.port, "/include", R"({"paths":["notes.txt\u0000.png"]})");
    EXPECT_EQ(json::parse(reply.body)["files"], json::array()) << reply.body;
    EXPECT_EQ(service.Images(), json::array());
}

TEST(Refusals, ANamedPipeIsNoImageAndBlocksNothing) {
    ShrinkingService service;
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. The names end like images, so the extension does not give the pipes away.
    ASSERT_EQ(::mkfifo((service.images / "a.png").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((service.images / "c.jpg").c_str(), 0600), 0);
    WriteFile(service.images / "b.png", kSample.bytes);
    const json files = json::parse(Post(service.port, "/include", R"({"paths":["."]})").body)["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["path"], "b.png");
    EXPECT_TRUE(service.WaitForCount("compress >>> b.png", 1));
    // Named on its own, a pipe is passed by as well.
    EXPECT_EQ(json::parse(Post(service.port, "/include", R"({"paths":["a.png"]})").body)["files"], json::array());
}

TEST(Refusals, NamesReachTheConsoleEscaped) {
    ShrinkingService service;
    // The line break would start a forged log line, and ESC [2J clears a terminal's screen.
    const std::string name = "a\n12:00:00.000 forged.cpp:1 | INFO \x1b[2J.png";
    WriteFile(service.images / name, kSample.bytes);
    ASSERT_EQ(json::parse(Post(service.port, "/include", json{{"paths", {name}}}.dump()).body)["files"].size(), 1u);
    // The target decodes to a line break and the same escape sequence, so the request log is
    // tested as well as the compression log.
    EXPECT_EQ(Get(service.port, "/nothing%0A%1B%5B2Jforged").status, 404u);
    // Both lines must be out before the console is read, or the check that no raw escape is
    // present could pass on missing output.
    ASSERT_TRUE(service.WaitForCount("compress >>> ", 1));
    ASSERT_TRUE(service.WaitForCount("/nothing", 1));
    const std::string console = service.process->Stdout();
    EXPECT_EQ(console.find("\x1b[2J"), std::string::npos);
    // The doubled backslashes stand for single ones in the output: the line break appears as the
    // two characters \n.
    EXPECT_NE(console.find("compress >>> a\\n12:00:00.000 forged.cpp:1 | INFO \\x1b[2J.png"), std::string::npos)
        << console;
    EXPECT_NE(console.find("\"/nothing\\n\\x1b[2Jforged\""), std::string::npos) << console;
}

TEST(Refusals, AResultThatIsNotTheImageNeverReplacesIt) {
    // Padded differently from kSample, so the final comparison can tell the edit from the
    // original.
    const std::string edit = testing_support::PaddedPng(0).bytes;
    const struct {
        // A shell command: $1 is the input image, and ${2#--output=} strips the option name from
        // the second argument to leave the output path.
        std::string name, tool;
        // What must be at the path after the failure: the original for the two bad results, but
        // the edit in the third case. There the tool's output is a whole image, so the edit is the
        // reason to discard it.
        std::string finallyAtPath;
    } cases[] = {
        {"a tool that succeeds with random bytes", "head -c 300 /dev/urandom > \"${2#--output=}\"", kSample.bytes},
        {"a tool that succeeds with a cut image",
         "head -c " + std::to_string(kSample.valid - 20) + " \"$1\" > \"${2#--output=}\"", kSample.bytes},
        {"an edit while the tool runs",
         "cp '{edit}' '{image}'; head -c " + std::to_string(kSample.valid) + " \"$1\" > \"${2#--output=}\"", edit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::VelkService service;
        service.tools.AddShrinking(kSample.valid);
        WriteFile(service.images / "edit", edit);
        std::string tool = c.tool;
        // The paths are known once the service exists, so the placeholders are filled in here; a
        // command without them stays as it is.
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"{edit}", service.images / "edit"},
                                          {"{image}", service.images / "a.png"}}) {
            if (const auto at = tool.find(name); at != std::string::npos) tool.replace(at, name.size(), value);
        }
        service.tools.Add("pngquant-mod", tool);
        service.Start();
        // Connected before the include, so that the start event is not missed; the two reads below
        // rely on start coming before outcome.
        testing_support::WsClient events(service.port);
        WriteFile(service.images / "a.png", kSample.bytes);
        const json files = json::parse(Post(service.port, "/include", R"({"paths":["a.png"]})").body)["files"];
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(json::parse(events.Read())["event"], "COMPRESS_START");
        const json outcome = json::parse(events.Read());
        EXPECT_EQ(outcome["event"], "COMPRESS_FAILED");
        EXPECT_EQ(outcome["error"], "COMPRESS_FAILED");
        EXPECT_EQ(testing_support::ReadFile(service.images / "a.png"), c.finallyAtPath);
        EXPECT_FALSE(json::parse(Get(service.port, "/images").body)["files"][0].contains("compressedSize"));
    }
}

TEST(Refusals, ADeeplyNestedBodyIsRefusedEarly) {
    ShrinkingService service;
    // Each bracket opens one more level, 8388607 in all, which could exhaust the stack of a parser
    // that recurses per level.
    const auto reply = Post(service.port, "/include", std::string(8 * 1024 * 1024 - 1, '['));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_TRUE(service.WaitForCount("nested deeper than 64 levels", 1));
    // A normal answer afterwards shows that the process survived the body.
    EXPECT_EQ(Get(service.port, "/info").status, 200u);
}

}  // namespace
