// The real velk binary when it cannot start: one line on the error console
// that says what is wrong and what to do, and exit status 2; the trace only
// for whoever asks for it with velk_debug.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FreePort;
using testing_support::TempDir;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The same number stands as text in the setpriv arguments further down; the two must agree, or the
// cache folder would belong to another account than the one velk runs as.
constexpr uid_t kNobody = 65534;

// nullopt leaves a variable unset in the child. GOPATH goes so that the tools folder can't come
// from the environment of whoever runs the tests.
Environment WithDebug(std::optional<std::string> debug) {
    return {{"GOPATH", std::nullopt}, {"velk_debug", std::move(debug)}};
}

// A folder of another account where the test can make one: as root. On CI
// the case must not go unchecked for want of it.
bool MakeForeignFolder(const std::string& path) {
    // The folder is made even when it can't be handed over: on a false return it stays behind,
    // owned by the test's own account, and callers skip their case.
    std::filesystem::create_directory(path);
    if (::geteuid() == 0) return ::chown(path.c_str(), kNobody, kNobody) == 0;
    // This marks the test as failed but still returns false, so on CI the case is both skipped and
    // reported.
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "CI runs this test as root, to chown " << path;
    return false;
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa". `part` must not be empty.
int CountOf(const std::string& text, std::string_view part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The problems of one start, each made in a fresh world of its own.
struct World {
    // Members are destroyed in reverse order, so a holder ends before the folders it uses are
    // removed. `root` must also stay ahead of `cache`, whose initial value is built from it.
    TempDir root;
    testing_support::FakeTools tools;
    // Only a path: nothing is created here, so a case can put a file, a link or a foreign folder
    // in its place.
    std::string cache = root / "cache";
    int port = FreePort();
    std::unique_ptr<ChildProcess> holder;  // a velk that holds the port
};

// Arguments and expected text are functions, not values, because paths and port are known only
// once a World exists. `make` runs first, then `arguments`, and `line` is compared after velk has
// ended.
struct Problem {
    std::string name;
    std::function<bool(World&)> make;  // false: the case cannot be made here
    std::function<std::vector<std::string>(const World&)> arguments;
    std::function<std::string(const World&)> line;  // the whole line, or a part of it
};

// The extra options go last and win over the usual ones. With {"-port", "70000"} the command line
// names two ports, first the world's and then 70000, and velk complains about 70000.
std::vector<std::string> Usual(const World& world, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{
        "-port", std::to_string(world.port), "-binDir", world.tools.Dir().Path().string(), "-cacheDir", world.cache};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::vector<Problem> Problems() {
    return {
        {"port in use",
         [](World& world) {
             // The holder gets a cache folder of its own, so the port is the one thing the two
             // processes compete for. It is kept in the world because it has to hold the port
             // until the second velk has given up.
             world.holder = std::make_unique<ChildProcess>(
                 std::vector<std::string>{VELK_BINARY, "-port", std::to_string(world.port), "-binDir",
                                          world.tools.Dir().Path().string(), "-cacheDir", world.root / "other"},
                 WithDebug(std::nullopt));
             // Without this wait the second velk could take the port before the holder does, and
             // the case would test nothing.
             const bool serving = testing_support::WaitUntilServing(world.port, 10s);
             EXPECT_TRUE(serving) << world.holder->Stderr();
             return serving;
         },
         [](const World& world) { return Usual(world); },
         [](const World& world) {
             return "velk: port " + std::to_string(world.port) +
                    " is already in use — is velk already running? Choose another with -port\n";
         }},
        {"cache folder is a file",
         [](World& world) {
             testing_support::WriteFile(world.cache, "not a folder");
             return true;
         },
         [](const World& world) { return Usual(world); },
         [](const World& world) {
             return "velk: the cache folder " + world.cache + " is not a folder — choose another with -cacheDir\n";
         }},
        {"cache folder under a file",
         [](World& world) {
             // The parent of the cache folder is a plain file here, so no folder can be made below
             // it. The -cacheDir added below replaces the usual one.
             testing_support::WriteFile(world.root / "file", "");
             return true;
         },
         [](const World& world) {
             return Usual(world, {"-cacheDir", world.root / "file/cache"});
         },
         [](const World& world) { return "the cache folder " + (world.root / "file/cache") + " cannot be made"; }},
        {"cache folder of another account", [](World& world) { return MakeForeignFolder(world.cache); },
         [](const World& world) { return Usual(world); },
         [](const World& world) {
             return "velk: the cache folder " + world.cache +
                    " belongs to another account — choose a folder of yours with -cacheDir\n";
         }},
        {"missing tools folder", [](World&) { return true; },
         [](const World& world) {
             // This folder is never created, which is the whole problem, so `make` has nothing to
             // do.
             return Usual(world, {"-binDir", world.root / "no-tools"});
         },
         [](const World& world) {
             return "velk: the tools folder " + (world.root / "no-tools") +
                    " does not exist — give the folder that holds pngquant-mod.exe, advpng.exe, advdef.exe, "
                    "cjpeg-mod.exe with -binDir\n";
         }},
        // TEST-NET-1: never an address of a test machine.
        {"host not of this machine", [](World&) { return true; },
         [](const World& world) {
             return Usual(world, {"-host", "192.0.2.7"});
         },
         [](const World&) {
             return "velk: 192.0.2.7 is not an address of this machine — give one of its addresses with -host, or "
                    "leave -host out\n";
         }},
        {"port out of range", [](World&) { return true; },
         [](const World& world) {
             return Usual(world, {"-port", "70000"});
         },
         [](const World&) { return "velk: 70000 is not a valid port — choose one from 1024 to 65535 with -port\n"; }},
    };
}

TEST(VelkStartup, EachProblemIsOneLineThatSaysWhatToDo) {
    for (const auto& problem : Problems()) {
        SCOPED_TRACE(problem.name);
        // A new world for each problem, declared before the child so that its folders are still
        // there while velk runs.
        World world;
        if (!problem.make(world)) continue;
        std::vector<std::string> argv{VELK_BINARY};
        for (auto& argument : problem.arguments(world)) argv.push_back(argument);
        ChildProcess velk(argv, WithDebug(std::nullopt));
        EXPECT_EQ(velk.Wait(10s), 2);
        const std::string err = velk.Stderr();
        // One newline in the whole output means the message is a single line with nothing before
        // or after it.
        EXPECT_EQ(CountOf(err, "\n"), 1) << err;
        // rfind with position 0 matches at the very start or not at all, so this checks the
        // prefix.
        EXPECT_EQ(err.rfind("velk: ", 0), 0u) << err;
        EXPECT_NE(err.find(problem.line(world)), std::string::npos) << err;
        EXPECT_EQ(err.find("trace"), std::string::npos) << err;
        // Mangled C++ names start with _Z on this platform; none may reach the user.
        EXPECT_EQ(err.find("_Z"), std::string::npos) << err;
    }
}

// velk_debug also asks for a debug log in the cache folder, which gets its
// own line when it cannot be opened.
TEST(VelkStartup, WithVelkDebugTheLineIsFollowedByATraceOfSourceNames) {
    // Starts from the same table, so each problem is checked with and without the trace. The extra
    // case belongs here alone, because the log file is opened only in debug mode.
    std::vector<Problem> problems = Problems();
    problems.push_back({"debug log cannot be opened",
                        [](World& world) {
                            std::filesystem::create_directory(world.cache);
                            // The link points to a file that doesn't exist. Opening the log
                            // through it would create that file, so the check for "elsewhere" at
                            // the end shows that the link was not followed.
                            std::filesystem::create_symlink(world.root / "elsewhere", world.cache + "/log.txt");
                            return true;
                        },
                        [](const World& world) { return Usual(world); },
                        [](const World& world) {
                            return "velk: the debug log cannot be opened (" + world.cache +
                                   "/log.txt: is a symbolic link) — remove what stands in its place, or unset "
                                   "velk_debug\n";
                        }});
    for (const auto& problem : problems) {
        SCOPED_TRACE(problem.name);
        World world;
        if (!problem.make(world)) continue;
        std::vector<std::string> argv{VELK_BINARY};
        for (auto& argument : problem.arguments(world)) argv.push_back(argument);
        ChildProcess velk(argv, WithDebug("1"));
        EXPECT_EQ(velk.Wait(10s), 2);
        const std::string err = velk.Stderr();
        const auto line = err.find(problem.line(world));
        ASSERT_NE(line, std::string::npos) << err;
        // The search starts at the message, and the next one at the trace, so the order is checked
        // as well: message, then trace, then a readable function name in it.
        const auto trace = err.find("trace:\n", line);
        ASSERT_NE(trace, std::string::npos) << err;
        EXPECT_NE(err.find("util::Failure::Failure(", trace), std::string::npos) << err;
        EXPECT_EQ(err.find("_Z"), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(world.root / "elsewhere"));
    }
}

// Linux keeps the lowest port open to ordinary accounts in this file. stoi stops at the newline
// after the number.
int UnprivilegedPortStart() {
    const std::string text = testing_support::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    return std::stoi(text);
}

// Root may take any port and write in any folder: as root the test drops to
// nobody for these runs, with a cache folder of nobody's.
TEST(VelkStartup, WhatAnAccountWithoutPrivilegesMayNotDoIsOneLine) {
    constexpr int kLowPort = 80;
    const struct {
        std::string name;
        int port;
        // 0700 gives the owner full use of the folder; 0500 lets it read and enter the folder but
        // not write there.
        mode_t cacheMode;
        // Compared with the end of the output, because the cache path in front of the second text
        // differs from run to run.
        std::string line;
    } cases[] = {
        {"low port", kLowPort, 0700,
         "velk: port 80 needs privileges this account does not have (ports below 1024 do) — choose one from 1024 to "
         "65535 with -port\n"},
        {"cache folder not writable", 0, 0500,
         " is not writable: permission denied — make it writable or choose "
         "another with -cacheDir\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a limit of 1024 the low-port case runs, as 1024 is above 80; with a limit of 80 or
        // less it is skipped. Port 0 asks for any free port, so the limit doesn't matter to the
        // other case.
        if (c.port != 0 && UnprivilegedPortStart() <= c.port) continue;  // every port is open to every account here
        const World world;
        std::vector<std::string> argv;
        std::filesystem::create_directory(world.cache);
        if (::geteuid() == 0) {
            // nobody must reach its cache and the (empty) tools folder.
            ASSERT_EQ(::chmod(world.root.Path().c_str(), 0711), 0);
            ASSERT_EQ(::chmod(world.tools.Dir().Path().c_str(), 0755), 0);
            ASSERT_EQ(::chown(world.cache.c_str(), kNobody, kNobody), 0);
            // setpriv takes the words after its options as the command to run, so velk's own
            // arguments are appended to this list. It replaces itself with velk, and the status
            // seen below is velk's.
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        // Done for both kinds of run: without root the cache belongs to the test's own account,
        // and the mode alone is enough to refuse the write.
        ASSERT_EQ(::chmod(world.cache.c_str(), c.cacheMode), 0);
        for (auto& argument : std::vector<std::string>{VELK_BINARY, "-port", std::to_string(c.port), "-binDir",
                                                       world.tools.Dir().Path().string(), "-cacheDir", world.cache}) {
            argv.push_back(argument);
        }
        ChildProcess velk(argv, WithDebug(std::nullopt));
        EXPECT_EQ(velk.Wait(10s), 2);
        const std::string err = velk.Stderr();
        EXPECT_EQ(CountOf(err, "\n"), 1) << err;
        EXPECT_TRUE(err.ends_with(c.line)) << err;
    }
}

// The service still restores and shows its list without them: it starts,
// and its log says once which tools are missing.
TEST(VelkStartup, ToolsMissingFromTheToolsFolderAreNamedOnceInTheLog) {
    const World world;
    // One tool is present, so the expected line must name exactly the other three.
    world.tools.Add("pngquant-mod", "exit 0");
    ChildProcess velk({VELK_BINARY, "-port", std::to_string(world.port), "-binDir", world.tools.Dir().Path().string(),
                       "-cacheDir", world.cache},
                      WithDebug(std::nullopt));
    ASSERT_TRUE(testing_support::WaitUntilServing(world.port, 10s)) << velk.Stderr();
    const std::string line = "the tools folder " + world.tools.Dir().Path().string() +
                             " lacks advpng.exe, advdef.exe, cjpeg-mod.exe: compressions that need them fail — put "
                             "them there or give the folder that holds them with -binDir\n";
    ASSERT_TRUE(velk.WaitForStdout(line, 5s)) << velk.Stdout();
    // All the missing tools share one record; a line for each of them would make this three.
    EXPECT_EQ(CountOf(velk.Stdout(), "lacks"), 1);
    EXPECT_EQ(velk.Stderr(), "");
}

// The fallback folder is a fixed name that every run of this test shares
// with any velk started without a home: the test removes it only when it made
// it, and ctest runs nothing else that uses it at the same time.
class TemporaryCacheFolder : public testing::Test {
protected:
    // The tests below also spell this path out in the output they expect, so a change here has to
    // be made there too.
    static constexpr const char* kFolder = "/tmp/velk";
    // Runs even when an assertion ended the test early, so a folder made by a failed test is
    // removed as well.
    void TearDown() override {
        if (!existed_) std::filesystem::remove_all(kFolder);
    }
    // Set when the fixture is built, before the test body can start velk. symlink_status looks at
    // the link itself, so a dangling link in this place counts as something that was there
    // already.
    bool existed_ = std::filesystem::exists(std::filesystem::symlink_status(kFolder));
};

// With both variables unset velk has no data folder to derive, which is what sends it to the
// fallback.
Environment WithoutHome() {
    Environment environment = WithDebug(std::nullopt);
    environment.emplace_back("HOME", std::nullopt);
    environment.emplace_back("XDG_DATA_HOME", std::nullopt);
    return environment;
}

TEST_F(TemporaryCacheFolder, WithoutHomeTheCacheIsAFolderOfItsOwnUnderTmp) {
    const testing_support::FakeTools tools;
    const int port = FreePort();
    ChildProcess velk({VELK_BINARY, "-port", std::to_string(port), "-binDir", tools.Dir().Path().string()},
                      WithoutHome());
    ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk.Stderr();
    ASSERT_TRUE(velk.WaitForStdout("which a reboot may empty", 5s)) << velk.Stdout();
    EXPECT_NE(velk.Stdout().find("&conf.cfg{CacheDir:\"/tmp/velk\""), std::string::npos) << velk.Stdout();
    EXPECT_NE(velk.Stdout().find("neither XDG_DATA_HOME nor HOME is set: backups go to /tmp/velk, which a reboot "
                                 "may empty"),
              std::string::npos)
        << velk.Stdout();
    struct stat status {};
    // lstat, not stat: a link to a folder elsewhere would pass as a folder with stat, but here it
    // fails the S_ISDIR check.
    ASSERT_EQ(::lstat(kFolder, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700, open to the
    // owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // What the service keeps goes inside it, not beside it in /tmp.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string{kFolder} + "/token"));
}

TEST_F(TemporaryCacheFolder, WithoutHomeAFolderOfAnotherAccountInItsPlaceIsRefused) {
    if (existed_) GTEST_SKIP() << kFolder << " is there already: not the test's to hand to another account";
    // Without root the folder has been made all the same; existed_ is false, so TearDown takes it
    // away after the skip.
    if (!MakeForeignFolder(kFolder)) GTEST_SKIP() << "needs root to chown " << kFolder;
    const testing_support::FakeTools tools;
    ChildProcess velk({VELK_BINARY, "-port", std::to_string(FreePort()), "-binDir", tools.Dir().Path().string()},
                      WithoutHome());
    EXPECT_EQ(velk.Wait(10s), 2);
    EXPECT_EQ(velk.Stderr(),
              "velk: the cache folder /tmp/velk belongs to another account — choose a folder of yours with "
              "-cacheDir\n");
    // velk must refuse the folder before it writes anything there, such as the token file of the
    // test above.
    EXPECT_TRUE(std::filesystem::is_empty(kFolder));
}

}  // namespace
