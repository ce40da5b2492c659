// Who may drive the real binary: only its own account on this machine, and
// nobody can lock that account out; what it keeps in its cache folder is
// for that account's eyes only.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/velk_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::Get;
using testing_support::Post;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr uid_t kOtherAccount = 65534;

// Only root can act as another account. CI runs as root: there the tests
// that need it must run, never pass by being skipped.
#define REQUIRE_ROOT()                                                                   \
    do {                                                                                 \
        if (::geteuid() != 0) {                                                          \
            if (std::getenv("CI") != nullptr) FAIL() << "CI must run the tests as root"; \
            GTEST_SKIP() << "only root can act as another account";                      \
        }                                                                                \
    } while (false)

struct Reply {
    bool connected = false;
    bool closed = false;  // the service closed the connection (else: the deadline)
    std::string bytes;
};

// Connects to the service on 127.0.0.1 as another account, sends request and
// reads until the service closes the connection or 10 seconds pass.
Reply SendAsAnotherAccount(int port, const std::string& request) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        // Nothing but system calls after a fork in a threaded program.
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
            ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in service{};
        service.sin_family = AF_INET;
        service.sin_port = htons(static_cast<std::uint16_t>(port));
        service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) ::_exit(4);
        (void)::write(pipeFds[1], "C", 1);
        (void)::write(fd, request.data(), request.size());
        char buffer[4096];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 10000) <= 0) ::_exit(0);
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                (void)::write(pipeFds[1], "E", 1);
                ::_exit(0);
            }
            (void)::write(pipeFds[1], buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        pollfd readable{pipeFds[0], POLLIN, 0};
        if (::poll(&readable, 1, 20000) <= 0) break;
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Reply reply;
    reply.connected = !output.empty() && output.front() == 'C';
    if (reply.connected) output.erase(0, 1);
    reply.closed = !output.empty() && output.back() == 'E';
    if (reply.closed) output.pop_back();
    reply.bytes = output;
    return reply;
}

std::string IncludeRequest(int port, const std::string& folder) {
    const std::string body = json{{"paths", {folder}}}.dump();
    return "POST /include HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string WebSocketRequest(int port) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
           std::to_string(port) + "\r\n\r\n";
}

TEST(Access, AnotherAccountIsClosedOutUnheardOnHttpAndTheWebSocket) {
    REQUIRE_ROOT();
    testing_support::VelkService service;
    service.Start();
    WriteFile(service.images / "private.png", testing_support::PaddedPng(100).bytes);
    const std::string folder = service.images.Path().string();

    const struct {
        std::string name, request;
    } attempts[] = {
        {"include", IncludeRequest(service.port, folder)},
        {"websocket", WebSocketRequest(service.port)},
        {"original", "GET /image/1/original HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"browse", "GET /browse?path=/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"added", "GET /added HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        const Reply reply = SendAsAnotherAccount(service.port, attempt.request);
        ASSERT_TRUE(reply.connected);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
    }
    // Nothing it sent was acted on; the warning came once, not per attempt.
    EXPECT_EQ(json::parse(Get(service.port, "/images").body)["files"].size(), 0u);
    EXPECT_EQ(service.Count("connection from another account (uid 65534) refused"), 1);

    // The same requests from the service's own account are served.
    const auto added = json::parse(Post(service.port, "/include", json{{"paths", {folder}}}.dump()).body);
    EXPECT_EQ(added["files"].size(), 1u);
}

// A token file must be ours to trust: anything else stops the start with a
// message that names it, and is left as it was.
TEST(Access, AStartRefusesATokenFileItCannotTrust) {
    const struct {
        std::string name;
        std::function<void(const std::filesystem::path&)> plant;
        std::string says;
    } cases[] = {
        {"readable by others",
         [](const std::filesystem::path& token) {
             WriteFile(token, std::string(64, 'a') + "\n");
             ::chmod(token.c_str(), 0644);
         },
         "not 0600"},
        {"a link", [](const std::filesystem::path& token) { std::filesystem::create_symlink("/etc/hostname", token); },
         "symbolic link"},
        {"a folder", [](const std::filesystem::path& token) { std::filesystem::create_directory(token); },
         "not a regular file"},
        {"no token in it",
         [](const std::filesystem::path& token) {
             WriteFile(token, "password\n");
             ::chmod(token.c_str(), 0600);
         },
         "does not hold a token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir cache;
        c.plant(cache / "token");
        ChildProcess velk(
            {VELK_BINARY, "-port", std::to_string(testing_support::FreePort()), "-cacheDir", cache.Path().string()});
        EXPECT_EQ(velk.Wait(10s), std::optional<int>(2));
        EXPECT_NE(velk.Stderr().find("token"), std::string::npos) << velk.Stderr();
        EXPECT_NE(velk.Stderr().find(c.says), std::string::npos) << velk.Stderr();
    }
}

// Backups are the user's photos: nobody but the user may read the cache.
TEST(Access, EverythingInTheCacheFolderIsPrivate) {
    testing_support::VelkService service;
    const auto sample = testing_support::PaddedPng(300);
    service.tools.AddShrinking(sample.valid, sample.valid);
    // A cache folder that others could enter before is made private.
    ::chmod(service.cache.Path().c_str(), 0755);
    service.Start();
    WriteFile(service.images / "a.png", sample.bytes);
    const auto added = json::parse(Post(service.port, "/include", R"({"paths":["a.png"]})").body);
    ASSERT_EQ(added["files"].size(), 1u);
    ASSERT_TRUE(service.WaitForCount("compress >>> ", 1));
    const std::string id = added["files"][0]["id"];
    EXPECT_EQ(Get(service.port, "/image/" + id + "/thumbnail").status, 200u);

    int files = 0;
    const auto check = [&files](const std::filesystem::path& path) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        if (S_ISDIR(status.st_mode)) {
            EXPECT_EQ(status.st_mode & 07777, 0700u) << path;
        } else {
            EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
            EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
            ++files;
        }
    };
    check(service.cache.Path());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service.cache.Path())) check(entry.path());
    // The token, the original, the result's record, the thumbnail.
    EXPECT_GE(files, 4);
    EXPECT_TRUE(std::filesystem::exists(service.cache / "token"));
}

// WebSockets have a limit of their own: a crowd of idle ones never keeps the
// page (or anything else) from being answered.
TEST(Access, IdleWebSocketsNeverKeepThePageFromLoading) {
    testing_support::VelkService service;
    service.Start();
    std::vector<util::Fd> sockets;
    int upgraded = 0;
    int refused = 0;
    for (int i = 0; i < 256; ++i) {
        util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(service.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = WebSocketRequest(service.port);
        ASSERT_EQ(::write(fd.Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // The status line of the answer, upgrade or refusal.
        pollfd readable{fd.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "no answer to WebSocket " << i;
        char status[13] = {};
        ASSERT_EQ(::read(fd.Get(), status, 12), 12);
        const std::string line(status);
        if (line == "HTTP/1.1 101") ++upgraded;
        if (line == "HTTP/1.1 503") ++refused;
        sockets.push_back(std::move(fd));
    }
    EXPECT_GT(upgraded, 0);
    EXPECT_EQ(upgraded + refused, 256);
    const auto page = Get(service.port, "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(Get(service.port, "/images").status, 200u);
}

}  // namespace
