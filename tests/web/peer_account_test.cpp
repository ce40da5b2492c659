// Who is at the other end of a loopback connection, as the kernel tells it.
#include "app/web/peer_account.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/util/fd.hpp"

namespace {

// A listening socket on a loopback address and the connections made to it.
struct Loopback {
    util::Fd listener;
    sockaddr_storage address{};
    socklen_t length = 0;

    explicit Loopback(int family) {
        listener = util::Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            length = sizeof v6;
        }
        EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener.Get(), 8), 0);
        EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    }

    util::Fd Connect() const {
        util::Fd client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
        return client;
    }

    util::Fd Accept() const {
        pollfd ready{listener.Get(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 10000), 1);
        return util::Fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

TEST(PeerIdentifier, NamesTheAccountOfALoopbackPeerOverIPv4AndIPv6) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const Loopback loopback(family);
        const util::Fd client = loopback.Connect();
        const util::Fd served = loopback.Accept();
        EXPECT_TRUE(web::PeerIsLoopback(served.Get()));
        web::PeerIdentifier identifier;
        // Twice: the netlink socket is kept and used again.
        for (int round = 0; round < 2; ++round) {
            const web::PeerIdentity peer = identifier.Identify(served.Get());
            EXPECT_EQ(peer.outcome, web::PeerIdentity::Outcome::Identified) << peer.reason;
            EXPECT_EQ(peer.uid, ::geteuid());
        }
    }
}

// A client that connected, sent its request and went away before it was
// accepted: nobody is left to answer, and nobody whose account is known.
TEST(PeerIdentifier, APeerThatHasClosedIsGoneNotSomeoneElse) {
    const Loopback loopback(AF_INET);
    util::Fd client = loopback.Connect();
    ASSERT_EQ(::write(client.Get(), "GET / HTTP/1.1\r\n\r\n", 18), 18);
    client.Reset();
    const util::Fd served = loopback.Accept();
    web::PeerIdentifier identifier;
    const web::PeerIdentity peer = identifier.Identify(served.Get());
    EXPECT_EQ(peer.outcome, web::PeerIdentity::Outcome::Gone) << peer.reason;
    EXPECT_TRUE(web::PeerHasClosed(served.Get()));
}

TEST(PeerIdentifier, APeerThatOnlyStoppedSendingIsStillKnown) {
    const Loopback loopback(AF_INET);
    const util::Fd client = loopback.Connect();
    ASSERT_EQ(::shutdown(client.Get(), SHUT_WR), 0);
    const util::Fd served = loopback.Accept();
    web::PeerIdentifier identifier;
    const web::PeerIdentity peer = identifier.Identify(served.Get());
    EXPECT_EQ(peer.outcome, web::PeerIdentity::Outcome::Identified) << peer.reason;
    EXPECT_EQ(peer.uid, ::geteuid());
}

// Only root can be another account; CI runs as root, so there this test must
// run and not be skipped.
TEST(PeerIdentifier, NamesAnotherAccountAsItself) {
    if (::geteuid() != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "CI must run as root to test another account";
        GTEST_SKIP() << "only root can connect as another account";
    }
    const Loopback loopback(AF_INET);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Nothing but system calls after a fork in a threaded program.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&loopback.address), loopback.length) != 0) ::_exit(4);
        char byte = 'c';
        (void)::write(ready[1], &byte, 1);
        // Held open until the test has asked about it.
        (void)::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    pollfd connected{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&connected, 1, 10000), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const util::Fd served = loopback.Accept();
    web::PeerIdentifier identifier;
    const web::PeerIdentity peer = identifier.Identify(served.Get());
    (void)::write(done[1], "x", 1);
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(peer.outcome, web::PeerIdentity::Outcome::Identified) << peer.reason;
    EXPECT_EQ(peer.uid, 65534u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
