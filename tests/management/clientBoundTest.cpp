// One client cannot hold the command server, which serves one client at a
// time: a client that has not completed a request within the bound from its
// connection or from its last reply is dropped, logged, and the next client
// in the listen queue is served. The server runs its own turns
// (serveNextClient) on a loopback listener, with a bound of 1.5 s.
#include <gtest/gtest.h>

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr milliseconds kBound{1500};
// How late past the bound a drop may come and still count as on time.
constexpr milliseconds kSlack{2500};

// A command server on 127.0.0.1 that serves `clients` connections one after
// another on a thread of its own; gives what it printed on stdout.
class CommandServer {
public:
    CommandServer(const DeviceFiles &device, int clients) : device_(device)
    {
        listener_ = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address_), sizeof address_) !=
                0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address_), &length) != 0) {
            ADD_FAILURE() << "loopback listener failed";
            return;
        }
        server_ = std::thread([this, clients] {
            printed_ = captureOutput(
                1,
                [&] {
                    for (int i = 0; i < clients; ++i)
                        management::serveNextClient(
                            listener_.get(), device_.files(), [] {}, kBound);
                },
                device_.scratch("out"));
        });
    }
    ~CommandServer() { finish(); }

    ScopedFd connect() const
    {
        ScopedFd client(::socket(AF_INET, SOCK_STREAM, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr *>(&address_),
                      sizeof address_) != 0)
            ADD_FAILURE() << "connect failed";
        return client;
    }
    // Waits until every client has been served; gives what was printed.
    std::string finish()
    {
        if (server_.joinable())
            server_.join();
        return printed_;
    }

private:
    const DeviceFiles &device_;
    ScopedFd listener_;
    sockaddr_in address_{};
    std::thread server_;
    std::string printed_;
};

// True when the server has closed or reset the connection of `fd` within
// `ms`.
bool closedWithin(int fd, int ms)
{
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (::select(fd + 1, &set, nullptr, nullptr, &timeout) <= 0)
        return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct HolderCase {
    const char *name;
    // Sends a byte this often, never pausing as long as a request's end;
    // 0 for a client that sends nothing.
    int byteEveryMs;
};

// Test output names the case.
void PrintTo(const HolderCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClientHoldingTheServer : public ::testing::TestWithParam<HolderCase> {};

TEST_P(ClientHoldingTheServer, IsDroppedAtTheBoundAndTheNextClientIsServed)
{
    const HolderCase &c = GetParam();
    DeviceFiles device;
    CommandServer server(device, 2);
    const Clock::time_point connected = Clock::now();
    ScopedFd holder = server.connect();
    // The next client sends its request at once and waits in the queue.
    ScopedFd next = server.connect();
    sendAll(next.get(), R"({"Command":"CMD_GetUrlAddr"})");

    // The holder trickles (or stays silent) until it finds itself dropped,
    // giving up well past the bound.
    bool dropped = false;
    Clock::time_point nextByte = connected;
    const Clock::time_point giveUp = connected + kBound + kSlack + milliseconds(2000);
    while (!dropped && Clock::now() < giveUp) {
        if (c.byteEveryMs == 0) {
            dropped = closedWithin(holder.get(), 100);
            continue;
        }
        nextByte += milliseconds(c.byteEveryMs);
        std::this_thread::sleep_until(nextByte);
        dropped = closedWithin(holder.get(), 0) || ::send(holder.get(), "{", 1, MSG_NOSIGNAL) != 1;
    }
    const auto heldFor = Clock::now() - connected;
    ASSERT_TRUE(dropped) << "still held after " << heldFor / milliseconds(1) << " ms";
    EXPECT_GE(heldFor, kBound);
    EXPECT_LE(heldFor, kBound + kSlack);

    EXPECT_EQ(readQuiet(next.get()),
              "{\n\t\"response\":\t1,\n\t\"Data\":\t\"https://gate.example/ws/AccessGate\"\n}");
    next.reset();
    EXPECT_EQ(server.finish(), "Server accept client connect 127.0.0.1\n"
                               "Client 127.0.0.1 dropped: no complete request within 1.5 s\n"
                               "Server accept client connect 127.0.0.1\n"
                               "{\"Command\":\"CMD_GetUrlAddr\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Holders, ClientHoldingTheServer,
                         ::testing::Values(HolderCase{"Idle", 0},
                                           HolderCase{"ByteEvery150Ms", 150}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClientBound, CountsFromEachReplySoAClientWithShortPausesStays)
{
    // Four requests, each complete about 1.05 s after the previous reply
    // (50 ms to see the reply whole, 800 ms of pause, the 200 ms that end
    // the request): over 4 s in all, well past the bound, which starts again
    // at every reply.
    DeviceFiles device;
    FakeReaderLoop loop;
    CommandServer server(device, 1);
    ScopedFd client = server.connect();
    const std::string request = R"({"Command":"CMD_CtrRelay"})";
    std::string expected = "Server accept client connect 127.0.0.1\n";
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(milliseconds(800));
        sendAll(client.get(), request);
        EXPECT_EQ(readQuiet(client.get(), 50), plainReply(1)) << "request " << i;
        expected += request + "\n";
    }
    EXPECT_FALSE(closedWithin(client.get(), 0));
    client.reset();
    EXPECT_EQ(server.finish(), expected);
    EXPECT_EQ(loop.taken().size(), 4u);
}

}  // namespace
