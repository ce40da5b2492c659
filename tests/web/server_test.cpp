// The real velk binary, started on a free loopback port.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FreePort;
using testing_support::Get;
using testing_support::HttpCall;
using testing_support::Request;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The persistent data folder of every run of these tests: nothing of a test
// lands in the home folder of whoever runs it, nor in the one fallback folder
// that all velks without a home share.
const testing_support::TempDir& DataHome() {
    static const testing_support::TempDir data;
    return data;
}

Environment Quiet() {
    return {{"GOPATH", std::nullopt},
            {"velk_debug", std::nullopt},
            {"HOME", std::nullopt},
            {"XDG_DATA_HOME", DataHome().Path().string()}};
}

struct RunningVelk {
    int port;
    std::unique_ptr<ChildProcess> process;
};

RunningVelk StartVelk(std::vector<std::string> extraArguments = {}, Environment environment = Quiet(),
                      std::string workingDirectory = {}) {
    const int port = FreePort();
    std::vector<std::string> argv{VELK_BINARY, "-port", std::to_string(port)};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    auto process = std::make_unique<ChildProcess>(argv, std::move(environment), std::move(workingDirectory));
    EXPECT_TRUE(testing_support::WaitUntilServing(port, 10s)) << process->Stderr();
    return {port, std::move(process)};
}

using testing_support::Lines;

TEST(Velk, AnnouncesItsConfigurationOnStart) {
    const RunningVelk velk = StartVelk();
    // After the banner: where to open the page.
    const std::string ready = "velk is ready: open http://127.0.0.1:" + std::to_string(velk.port) + "/\n";
    ASSERT_TRUE(velk.process->WaitForStdout(ready, 5s));
    // The announcement runs on a thread of its own, beside the server: the
    // request log line of the test's first /info may come before it.
    std::vector<std::string> lines;
    for (const auto& line : Lines(velk.process->Stdout())) {
        if (line.rfind("[HTTP] ", 0) != 0) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3] + "\n", ready);
    // Its console is no terminal: the lines come without colour.
    const std::string banner = "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} server\\.cpp:\\d+ +\\| NOTI 00";
    EXPECT_TRUE(testing_support::PartialMatch(lines[0], banner + "1 \\|       main \u25b6 ")) << lines[0];
    // Run from the build tree, velk finds the tools folder built beside it.
    const std::string toolsBeside = std::filesystem::path(VELK_BINARY).parent_path().string() + "/tools";
    EXPECT_TRUE(lines[0].ends_with("&conf.cfg{CacheDir:\"" + DataHome().Path().string() + "/velk\", BinDir:\"" +
                                   toolsBeside + "\", Debug:false}"))
        << lines[0];
    EXPECT_TRUE(testing_support::PartialMatch(lines[1], banner + "2.* \u25b6 Server Starting\\.\\.\\.$")) << lines[1];
    EXPECT_TRUE(testing_support::PartialMatch(lines[2], banner + "3.* \u25b6 port=" + std::to_string(velk.port) + "$"))
        << lines[2];
    EXPECT_EQ(velk.process->Stderr(), "");  // quiet outside debug mode
}

TEST(Velk, KeepsBackupsInThePersistentDataFolderByDefault) {
    const testing_support::TempDir data;
    Environment environment = Quiet();
    environment.emplace_back("HOME", "/nonexistent-home");
    environment.emplace_back("XDG_DATA_HOME", data.Path().string());
    const RunningVelk velk = StartVelk({}, environment);
    ASSERT_TRUE(velk.process->WaitForStdout("port=", 5s));
    EXPECT_NE(velk.process->Stdout().find("CacheDir:\"" + data.Path().string() + "/velk\""), std::string::npos)
        << velk.process->Stdout();
    EXPECT_EQ(velk.process->Stdout().find("neither XDG_DATA_HOME"), std::string::npos);
}

TEST(Velk, OptionsAndEnvironmentReachTheConfiguration) {
    // The tools folder must be there: velk does not start without it.
    const testing_support::TempDir gopath;
    std::filesystem::create_directory(gopath / "src");
    // A relative cache folder is made where velk runs, in a folder of the
    // test's, and the configuration names it whole (the tools run elsewhere).
    const testing_support::TempDir runsIn;
    const RunningVelk velk =
        StartVelk({"--cacheDir=D:\\cache", "-binDir", ""},
                  {{"GOPATH", gopath.Path().string() + "/"}, {"velk_debug", ""}}, runsIn.Path().string());
    ASSERT_TRUE(velk.process->WaitForStdout("port=", 5s));
    EXPECT_NE(
        velk.process->Stdout().find(R"(&conf.cfg{CacheDir:")" + runsIn.Path().string() + R"(/D:\\cache", BinDir:")" +
                                    gopath.Path().string() + R"(/src", Debug:false})"),
        std::string::npos)
        << velk.process->Stdout();
}

TEST(Velk, AnswersInfoAndRefusesEverythingUnknown) {
    const RunningVelk velk = StartVelk();
    const auto info = Get(velk.port, "/info");
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.body, "{\"ack\":true}\n");
    EXPECT_EQ(info.Header("content-type"), "application/json; charset=utf-8");

    const struct {
        std::string method, target;
        unsigned status;
        std::string location;
    } cases[] = {
        {"GET", "/nope", 404, ""},
        {"POST", "/info", 404, ""},
        {"GET", "/include", 404, ""},
        {"GET", "/info/", 301, "/info"},
        {"GET", "/images/", 301, "/images"},
        {"GET", "/info/?x=1", 301, "/info?x=1"},
        // Any other method keeps its method and body through the redirect.
        {"POST", "/include/", 307, "/include"},
        // The location is the path as it came, still encoded: decoded bytes
        // (CR LF, a header of the sender's) never reach the reply's head.
        {"GET", "/assets/x%0d%0aSet-Cookie:%20velk=1/", 301, "/assets/x%0d%0aSet-Cookie:%20velk=1"},
        {"GET", "/info%2F", 301, "/info"},
        {"GET", "/info/?a=%0d%0aX:%201", 301, "/info?a=%0d%0aX:%201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A proxy's headers name nobody: the log names the socket's peer.
        const auto reply = Request(
            velk.port, HttpCall{c.method, c.target, {}, {{"X-Real-Ip", "6.6.6.6"}, {"X-Forwarded-For", "6.6.6.7"}}});
        EXPECT_EQ(reply.Header("set-cookie"), "");
        EXPECT_EQ(reply.Header("x"), "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("location"), c.location);
        if (c.status == 404) {
            EXPECT_EQ(reply.body, "404 page not found");
            EXPECT_EQ(reply.Header("content-type"), "text/plain");
        }
    }
    // Each request's log line is written after its reply, on the request's own thread.
    ASSERT_TRUE(velk.process->WaitForStdout("\"/nope\"", 5s));
    EXPECT_TRUE(
        testing_support::PartialMatch(velk.process->Stdout(), "\\[HTTP\\] .*\\| +127\\.0\\.0\\.1 \\| GET +\"/nope\""));
    EXPECT_EQ(velk.process->Stdout().find("6.6.6."), std::string::npos);
}

TEST(Velk, RefusesForeignHostsAndWebOrigins) {
    const RunningVelk velk = StartVelk();
    const std::string own = "http://localhost:" + std::to_string(velk.port);
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    } cases[] = {
        {{{"Host", "localhost:8080"}}, 200},
        {{{"Host", "[::1]:1"}}, 200},
        {{{"Host", "attacker.example:8080"}}, 403},
        {{{"Origin", own}}, 200},
        {{{"Origin", "http://attacker.example"}}, 403},
        {{{"Origin", "http://localhost:5173"}}, 403},
        {{{"Origin", "https://localhost:" + std::to_string(velk.port)}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", ""}}, 403},
        {{{"Origin", "evil.example"}}, 403},
        {{{"Origin", "app://front-end"}}, 403},
        {{{"Origin", "chrome-extension://abcdef"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
        EXPECT_EQ(Request(velk.port, HttpCall{"GET", "/info", {}, c.headers}).status, c.status);
    }
}

TEST(Velk, LetsInTheFrontEndsNamedWithAllowOrigin) {
    const RunningVelk velk = StartVelk({"-allowOrigin", "app://front-end", "-allowOrigin=http://localhost:5173"});
    for (const std::string origin : {"app://front-end", "http://localhost:5173"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(Request(velk.port, HttpCall{"GET", "/info", {}, {{"Origin", origin}}}).status, 200u);
    }
    EXPECT_EQ(Request(velk.port, HttpCall{"GET", "/info", {}, {{"Origin", "app://another"}}}).status, 403u);
}

TEST(Velk, EndsWithStatus2OnBadOptionsAndListenFailures) {
    const int busyPort = FreePort();
    ChildProcess holder({VELK_BINARY, "-port", std::to_string(busyPort)}, Quiet());
    ASSERT_TRUE(testing_support::WaitUntilServing(busyPort, 10s));

    const struct {
        std::vector<std::string> arguments;
        std::string stderrHas;
    } cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port"},
        {{"-port", std::to_string(busyPort)}, "already in use"},
        {{"-port", "70000"}, "not a valid port"},
        {{"-port", "-1"}, "not a valid port"},
        {{"-allowOrigin", "null"}, "not an origin"},
        {{"-allowOrigin", "http://a.example/path"}, "not an origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        std::vector<std::string> argv{VELK_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess velk(argv, Quiet());
        EXPECT_EQ(velk.Wait(10s), 2);
        EXPECT_NE(velk.Stderr().find(c.stderrHas), std::string::npos) << velk.Stderr();
    }
    // Words after the options name a command; an unknown one is refused.
    ChildProcess stray({VELK_BINARY, "-port", "0", "serve"}, Quiet());
    EXPECT_EQ(stray.Wait(10s), 2);
    EXPECT_NE(stray.Stderr().find("unknown command \"serve\""), std::string::npos) << stray.Stderr();
    // A failure while starting is one line; the trace is for velk_debug.
    ChildProcess busy({VELK_BINARY, "-port", std::to_string(busyPort)}, Quiet());
    EXPECT_EQ(busy.Wait(10s), 2);
    EXPECT_EQ(busy.Stderr().find("trace:"), std::string::npos) << busy.Stderr();
}

TEST(Velk, SaysItsVersion) {
    for (const char* spelling : {"-version", "--version"}) {
        ChildProcess velk({VELK_BINARY, spelling}, Quiet());
        EXPECT_EQ(velk.Wait(10s), 0);
        EXPECT_EQ(velk.Stdout(), "velk " VELK_VERSION "\n");
        EXPECT_EQ(velk.Stderr(), "");
    }
}

}  // namespace
