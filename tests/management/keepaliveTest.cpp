// TCP keepalive on the accepted connection: a client that vanished without
// closing no longer holds the command server for good, and a live client
// that is only idle keeps its connection. The daemon's own times (a minute
// of silence before the first probe) are checked on the real binary by the
// system tests; here the same code runs with times of a second.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

constexpr management::KeepaliveTimes kShort{1, 1, 2};

int optionValue(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0)
        return -2;
    return value;
}

TEST(Keepalive, TheConnectionCarriesTheTimesAsked)
{
    TcpPair pair = makeTcpPair();
    ASSERT_EQ(management::enableKeepalive(pair.server.get(), management::KeepaliveTimes{7, 3, 4}),
              0);
    EXPECT_EQ(optionValue(pair.server.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(optionValue(pair.server.get(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(optionValue(pair.server.get(), IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(optionValue(pair.server.get(), IPPROTO_TCP, TCP_KEEPCNT), 4);
    // Unacknowledged data is given up on after the same total: 7 + 3 * 4 s.
    EXPECT_EQ(optionValue(pair.server.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 19000);
}

TEST(Keepalive, ALiveIdleClientKeepsItsConnection)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    TcpPair pair = makeTcpPair();
    ASSERT_EQ(management::enableKeepalive(pair.server.get(), kShort), 0);
    std::thread server([&] {
        (void)captureOutput(
            1, [&] { management::serveClient(pair.server.get(), device.files(), [] {}); },
            device.scratch("out"));
    });
    // Idle for longer than the whole probe cycle; the client's side answers
    // each probe, so nothing is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    sendAll(pair.client.get(), R"({"Command":"CMD_CtrRelay"})");
    EXPECT_EQ(readQuiet(pair.client.get()), plainReply(1));
    pair.client.reset();
    server.join();
}

// In a child with a network namespace of its own: a connection over its
// loopback, then the loopback taken down so that nothing of the peer comes
// back, as when a laptop is taken off the network. With `replyInFlight` the
// server has just sent a reply that the peer never acknowledges; keepalive
// does not probe while data is unacknowledged, so the user timeout has to
// end that case. Exit status 0 when the server's wait for the next request
// ends with the connection timed out.
int vanishedPeerInOwnNamespace(bool replyInFlight)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return 10;
    ScopedFd control(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0)
        return 11;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0)
        return 12;

    TcpPair pair = makeTcpPair();
    if (!pair.server.valid())
        return 13;
    if (management::enableKeepalive(pair.server.get(), kShort) != 0)
        return 14;

    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0)
        return 15;

    if (replyInFlight && management::response(pair.server.get(), 1) != 0)
        return 19;

    // Without keepalive this wait has no end.
    alarm(30);
    std::array<char, management::kRequestMax + 1> buffer{};
    const int got = management::trecvn(pair.server.get(), buffer.data(), management::kRequestMax,
                                       management::kBurstPauseMs);
    if (got != 0)
        return 16;
    // The read that ended the wait failed with the keepalive's verdict.
    return errno == ETIMEDOUT ? 0 : 17;
}

class VanishedClient : public ::testing::TestWithParam<bool> {};

TEST_P(VanishedClient, IsDroppedAndTheWaitEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    std::fflush(stdout);
    std::fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(vanishedPeerInOwnNamespace(GetParam()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         1000.0;
    ASSERT_TRUE(WIFEXITED(status)) << "the wait did not end (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Probes after 1 s of silence, one a second, two of them: about 3 s.
    EXPECT_LT(seconds, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Keepalive, VanishedClient, ::testing::Values(false, true),
                         [](const auto &info) {
                             return info.param ? "WithAReplyInFlight" : "WhileIdle";
                         });

}  // namespace
