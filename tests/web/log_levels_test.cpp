// The real binary's console log as a person running velk reads it: what
// happens to images at INFO, the WebSocket's traffic at DEBUG, a client that
// goes is no failure, and colour only on a terminal.
#include <csignal>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/pseudo_terminal.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/ws_client.hpp"
#include "tests/support/ws_client_stream.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Post;
using testing_support::WriteFile;

const testing_support::PaddedImage kLogPng = testing_support::PaddedPng(500);

// The level names of the record lines that hold the text, in order.
std::vector<std::string> LevelsOf(const std::string& console, const std::string& text) {
    const std::string record = "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\S+ +\\| ([A-Z]{4}) [0-9a-f]{3,} \\| ";
    std::vector<std::string> levels;
    for (const std::string& line : testing_support::Lines(console)) {
        if (line.find(text) == std::string::npos) continue;
        std::vector<std::string> found = testing_support::FirstGroups(line, record);
        if (!found.empty()) levels.push_back(std::move(found.front()));
    }
    return levels;
}

bool IsFailure(const std::string& level) { return level == "WARN" || level == "ERRO" || level == "CRIT"; }

// In debug mode every record shows, each with the level it was given.
TEST(ServiceLog, TellsImagesAtInfoAndTheWebSocketAtDebug) {
    testing_support::VelkService velk;
    velk.debug = true;
    velk.tools.AddShrinking(kLogPng.valid);
    const std::string png = velk.images / "a.png";
    WriteFile(png, kLogPng.bytes);
    velk.Start();
    std::string address;
    {
        testing_support::WsClient client(velk.port);
        address = client.Address();
        ASSERT_TRUE(velk.WaitForCount("+++ " + address, 1)) << velk.process->Stdout();
        const json files = json::parse(Post(velk.port, "/include", json{{"paths", {png}}}.dump()).body)["files"];
        ASSERT_EQ(files.size(), 1u);
        ASSERT_TRUE(velk.WaitForCount("compress >>> " + png, 1)) << velk.process->Stdout();
        // The client has both events once it reads the second.
        (void)client.Read();
        (void)client.Read();
        ASSERT_EQ(Post(velk.port, "/restore", json{{"ids", {files[0]["id"]}}}.dump()).status, 200u);
        ASSERT_TRUE(velk.WaitForCount("restore >>> " + png, 1)) << velk.process->Stdout();
        // The client goes without a word, as a closed tab does.
        client.Stream().next_layer().close();
        ASSERT_TRUE(velk.WaitForCount("xxx " + address, 1)) << velk.process->Stdout();
    }
    const std::string console = velk.process->Stdout();
    const struct {
        std::string_view what;
        std::string text;
        std::string level;
    } cases[] = {
        {"client connected", "+++ " + address, "DEBU"},
        {"compression starts", "compress ... " + png, "DEBU"},
        {"event pushed: start", "~~> map[event:COMPRESS_START", "DEBU"},
        {"image compressed", "compress >>> " + png + " " + std::to_string(kLogPng.valid), "INFO"},
        {"event pushed: success", "~~> map[compressedSize:", "DEBU"},
        {"image restored", "restore >>> " + png + " " + std::to_string(kLogPng.bytes.size()), "INFO"},
        {"client closed its side", "!!! EOF", "DEBU"},
        {"client gone", "xxx " + address, "DEBU"},
        {"start banner", "Server Starting...", "NOTI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LevelsOf(console, c.text), std::vector<std::string>{c.level}) << console;
    }
    // Its console is a file: no colour in it, nor in the debug log beside it.
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    const std::string debugLog = testing_support::ReadFile(velk.cache / "log.txt");
    EXPECT_NE(debugLog.find("compress >>> " + png), std::string::npos);
    EXPECT_EQ(debugLog.find('\x1b'), std::string::npos);
}

// However a client goes, nothing a person would take for a failure is logged.
TEST(ServiceLog, AClientThatGoesAbruptlyIsNoWarningOrError) {
    namespace websocket = boost::beast::websocket;
    using Leave = void (*)(testing_support::WsClient&);
    const struct {
        std::string_view how;
        Leave leave;
    } cases[] = {
        {"close frame",
         [](testing_support::WsClient& client) { client.Stream().close(websocket::close_code::going_away); }},
        {"connection closed", [](testing_support::WsClient& client) { client.Stream().next_layer().close(); }},
        {"connection reset",
         [](testing_support::WsClient& client) {
             client.Stream().next_layer().set_option(boost::asio::socket_base::linger(true, 0));
             client.Stream().next_layer().close();
         }},
    };
    // In debug mode, so that whatever is logged for them shows.
    testing_support::VelkService velk;
    velk.debug = true;
    velk.tools.AddShrinking(1);  // every tool there: no warning that one is missing
    velk.Start();
    std::vector<std::string> addresses;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        testing_support::WsClient client(velk.port);
        const std::string address = client.Address();
        addresses.push_back(address);
        ASSERT_TRUE(velk.WaitForCount("+++ " + address, 1)) << velk.process->Stdout();
        const int endsBefore = velk.Count("!!! ");
        c.leave(client);
        ASSERT_TRUE(velk.WaitForCount("xxx " + address, 1)) << velk.process->Stdout();
        EXPECT_EQ(velk.Count("!!! "), endsBefore + 1);
    }
    const std::string console = velk.process->Stdout();
    for (const std::string& level : LevelsOf(console, "")) EXPECT_FALSE(IsFailure(level)) << console;
    EXPECT_EQ(LevelsOf(console, "!!! EOF").size(), std::size(cases)) << console;
    for (const std::string& address : addresses) {
        EXPECT_EQ(LevelsOf(console, address), (std::vector<std::string>{"DEBU", "DEBU"})) << console;
    }
    // The error console has the debug mode's notices, and no record.
    EXPECT_EQ(velk.process->Stderr().find("!!!"), std::string::npos) << velk.process->Stderr();
}

// On a terminal the levels keep their colours, unless NO_COLOR says not to.
TEST(ServiceLog, HasColourOnATerminalUnlessNoColorIsSet) {
    for (const bool noColor : {false, true}) {
        SCOPED_TRACE(noColor ? "NO_COLOR=1" : "NO_COLOR unset");
        testing_support::PseudoTerminal terminal;
        const int port = testing_support::FreePort();
        const testing_support::TempDir cache;
        testing_support::ChildProcess velk(
            {VELK_BINARY, "-port", std::to_string(port), "-cacheDir", cache.Path().string()},
            {{"velk_debug", std::nullopt}, {"NO_COLOR", noColor ? std::optional<std::string>("1") : std::nullopt}}, {},
            terminal.Terminal());
        terminal.CloseTerminal();
        ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk.Stderr();
        // Stopped, it says so last, on its main thread.
        velk.Signal(SIGTERM);
        ASSERT_EQ(velk.Wait(10s), std::optional<int>(0)) << velk.Stderr();
        const std::optional<std::string> console = terminal.ReadToEnd(10s);
        ASSERT_TRUE(console);
        const auto at = console->find("Server Stopping...");
        ASSERT_NE(at, std::string::npos) << *console;
        const auto start = console->rfind('\n', at) + 1;  // the banner's lines come first
        EXPECT_EQ(console->compare(start, 5, "\x1b[32m") == 0, !noColor) << *console;
        EXPECT_EQ(console->find('\x1b') != std::string::npos, !noColor) << *console;
    }
}

}  // namespace
