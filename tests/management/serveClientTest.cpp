// One connection served end to end: framing, the request echoed on stdout,
// one reply per request, the restart after a stored network change.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

std::atomic<int> restarts{0};
// What the client had received when the restart came.
std::string receivedAtRestart;
int clientFd = -1;

void recordRestart()
{
    receivedAtRestart = readQuiet(clientFd, 50, 1000);
    ++restarts;
}

// Serves the server end of a loopback connection on a thread of its own while
// the test plays the client; gives what was printed on stdout.
class Session {
public:
    explicit Session(const DeviceFiles &device) : device_(device), pair_(makeTcpPair())
    {
        restarts = 0;
        receivedAtRestart.clear();
        clientFd = pair_.client.get();
        server_ = std::thread([this] {
            const auto serve = [this] {
                management::serveClient(pair_.server.get(), device_.files(), recordRestart);
            };
            printed_ = captureOutput(1, serve, device_.scratch("out"));
            done_ = true;
        });
    }
    ~Session() { finish(); }

    int client() const { return pair_.client.get(); }
    // Closes the client end and waits for the server to let go.
    std::string finish()
    {
        pair_.client.reset();
        if (server_.joinable())
            server_.join();
        return printed_;
    }
    bool done() const { return done_; }

private:
    const DeviceFiles &device_;
    TcpPair pair_;
    std::thread server_;
    std::string printed_;
    std::atomic<bool> done_{false};
};

TEST(ServeClient, EachRequestIsEchoedAndAnsweredOnce)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    Session session(device);
    const std::string first = R"({"Command":"CMD_CtrRelay"})";
    const std::string second = R"({"Command":"CMD_Nothing"})";
    sendAll(session.client(), first);
    EXPECT_EQ(readQuiet(session.client()), plainReply(1));
    sendAll(session.client(), second);
    EXPECT_EQ(readQuiet(session.client()), plainReply(0));
    EXPECT_EQ(session.finish(), first + "\n" + second + "\n");
    EXPECT_EQ(loop.taken().size(), 1u);
}

TEST(ServeClient, TwoRequestsWithinThePauseAreOneAndOnlyTheFirstRuns)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    Session session(device);
    sendAll(session.client(), R"({"Command":"CMD_CtrRelay"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sendAll(session.client(), R"({"Command":"CMD_CtrLight"})");
    EXPECT_EQ(readQuiet(session.client(), 500), plainReply(1));
    session.finish();
    ASSERT_EQ(loop.taken().size(), 1u);
    EXPECT_EQ(loop.taken()[0].code, state::OPT_CTR_RELAY);
}

TEST(ServeClient, ABurstOf1500BytesIsTwoRequestsWithTwoReplies)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    Session session(device);
    std::string first = R"({"Command":"CMD_CtrRelay"})";
    first.resize(1024, ' ');
    std::string second = R"({"Command":"CMD_CtrLight"})";
    second.resize(476, ' ');
    sendAll(session.client(), first + second);
    EXPECT_EQ(readQuiet(session.client(), 1500), plainReply(1) + plainReply(1));
    EXPECT_EQ(session.finish(), first + "\n" + second + "\n");
    ASSERT_EQ(loop.taken().size(), 2u);
    EXPECT_EQ(loop.taken()[0].code, state::OPT_CTR_RELAY);
    EXPECT_EQ(loop.taken()[1].code, state::OPT_CTR_LIGHT);
}

TEST(ServeClient, ARequestOfExactly1024BytesIsHandledWhole)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    Session session(device);
    std::string request = R"({"Command":"CMD_CtrBuzzer"})";
    request.resize(1024, '\t');
    sendAll(session.client(), request);
    EXPECT_EQ(readQuiet(session.client(), 500), plainReply(1));
    EXPECT_EQ(session.finish(), request + "\n");
}

TEST(ServeClient, EveryReplyDependsOnlyOnItsOwnCommand)
{
    // A failed reader command, then the queries: each gets its own reply.
    DeviceFiles device;
    FakeReaderLoop loop(-1);
    Session session(device);
    sendAll(session.client(), R"({"Command":"CMD_CtrRelay"})");
    EXPECT_EQ(readQuiet(session.client()), plainReply(0));
    sendAll(session.client(), R"({"Command":"CMD_GetUrlAddr"})");
    EXPECT_EQ(readQuiet(session.client()),
              "{\n\t\"response\":\t1,\n\t\"Data\":\t\"https://gate.example/ws/AccessGate\"\n}");
    sendAll(session.client(), R"({"Command":"CMD_GetReaderInfo"})");
    EXPECT_EQ(readQuiet(session.client()), plainReply(0));
    sendAll(session.client(),
            R"({"Command":"CMD_SetUrlAddr","Data":"https://other.example/ws/AccessGate"})");
    EXPECT_EQ(readQuiet(session.client()), plainReply(1));
}

TEST(ServeClient, GetReaderInfoRepliesWithTheValuesTheReaderGave)
{
    DeviceFiles device;
    FakeReaderLoop loop(0, state::ReaderParams{1, 2, 3, 4});
    Session session(device);
    sendAll(session.client(), R"({"Command":"CMD_GetReaderInfo"})");
    EXPECT_EQ(readQuiet(session.client()),
              "{\n\t\"response\":\t1,\n\t\"Data\":\t{\n\t\t\"devAddr\":\t7,\n\t\t\"tRelay\":\t1,\n"
              "\t\t\"tLight\":\t2,\n\t\t\"tBuzzer\":\t3,\n\t\t\"Status\":\t4\n\t}\n}");
}

TEST(ServeClient, AStoredNetworkChangeRepliesFirstThenRestartsAndGoesOn)
{
    DeviceFiles device;
    Session session(device);
    sendAll(
        session.client(),
        R"({"Command":"CMD_SetNetConf","Data":{"IP":"10.1.1.1","Mask":"","Gateway":"","DNS":"","MAC":""}})");
    // The reply is already with the client when the restart runs.
    for (int i = 0; i < 100 && restarts == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(receivedAtRestart, plainReply(1));
    // The server goes on reading on the same connection.
    sendAll(session.client(), R"({"Command":"CMD_GetNetConf"})");
    EXPECT_NE(readQuiet(session.client()).find("\"IP\":\t\"10.1.1.1\""), std::string::npos);
}

TEST(ServeClient, AFailedNetworkChangeRepliesZeroAndDoesNotRestart)
{
    DeviceFiles device;
    Session session(device);
    // A member missing; a value that is no address.
    for (const char *request :
         {R"({"Command":"CMD_SetNetConf","Data":{"IP":"10.1.1.1"}})",
          R"({"Command":"CMD_SetNetConf","Data":{"IP":"10.1.1.1;reboot","Mask":"","Gateway":"",)"
          R"("DNS":"","MAC":""}})"}) {
        sendAll(session.client(), request);
        EXPECT_EQ(readQuiet(session.client()), plainReply(0)) << request;
    }
    session.finish();
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
}

TEST(ServeClient, AReplyToAClientThatHasGoneDoesNotEndTheProcess)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ScopedFd server(fds[0]);
    ScopedFd client(fds[1]);
    // The request arrives, the client is gone before its reply: the send
    // fails (without MSG_NOSIGNAL it would raise SIGPIPE and end the test).
    const std::string request = R"({"Command":"CMD_CtrRelay"})";
    sendAll(client.get(), request);
    client.reset();
    const auto serve = [&] {
        management::serveClient(server.get(), device.files(), recordRestart);
    };
    const std::string printed = captureOutput(1, serve, device.scratch("out"));
    EXPECT_EQ(printed, request + "\nSend data Failed");
}

TEST(ServeClient, BadInputGetsPlainZeroAndTheConnectionStays)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    Session session(device);
    const std::string binary("\x00\xff\x01{\"Command\"\x00", 12);
    std::string deep(600, '[');
    for (const std::string &bad : {std::string("not json"), binary, std::string(R"({"Command":)"),
                                   deep, std::string(3000, '{')}) {
        sendAll(session.client(), bad);
        const std::string replies = readQuiet(session.client(), 1500);
        ASSERT_FALSE(replies.empty());
        for (size_t at = 0; at < replies.size(); at += 18)
            EXPECT_EQ(replies.substr(at, 18), plainReply(0));
    }
    sendAll(session.client(), R"({"Command":"CMD_CtrRelay"})");
    EXPECT_EQ(readQuiet(session.client()), plainReply(1));
    EXPECT_TRUE(loop.taken().size() == 1u);
}

}  // namespace
