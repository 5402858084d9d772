// The replies of the command server, byte for byte as they go over the
// connection: tab-formatted, no terminating zero, no line feed at the end.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <ostream>
#include <string>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

// Both ends of a local stream connection; what the server end sends is read
// back whole from the other.
struct StreamPair {
    StreamPair()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = ScopedFd(fds[0]);
        peer = ScopedFd(fds[1]);
    }
    std::string sent()
    {
        server.reset();  // the peer then reads up to the end
        return readQuiet(peer.get());
    }
    ScopedFd server;
    ScopedFd peer;
};

std::string readerInfoReply(const std::string &devAddr, int r, int l, int b, int s)
{
    return "{\n\t\"response\":\t1,\n\t\"Data\":\t{\n\t\t\"devAddr\":\t" + devAddr +
           ",\n\t\t\"tRelay\":\t" + std::to_string(r) + ",\n\t\t\"tLight\":\t" + std::to_string(l) +
           ",\n\t\t\"tBuzzer\":\t" + std::to_string(b) + ",\n\t\t\"Status\":\t" +
           std::to_string(s) + "\n\t}\n}";
}

std::string urlReply(const std::string &jsonString)
{
    return "{\n\t\"response\":\t1,\n\t\"Data\":\t" + jsonString + "\n}";
}

TEST(Replies, PlainReplyIsExactly18Bytes)
{
    for (int n : {1, 0}) {
        StreamPair pair;
        EXPECT_EQ(management::response(pair.server.get(), n), 0);
        const std::string sent = pair.sent();
        EXPECT_EQ(sent, plainReply(n));
        EXPECT_EQ(sent.size(), 18u);
    }
}

TEST(Replies, ReaderInfoCarriesTheStoredAddressAndTheValuesHandedBack)
{
    DeviceFiles device;
    runSql(device.readerDb(), "update readerInfo set devAddr=-2147483648 where id=1");
    StreamPair pair;
    management::response_info(pair.server.get(), state::OPT_GET_READER_INFO,
                              state::ReaderParams{0, 5, 200, 255}, device.files());
    EXPECT_EQ(pair.sent(), readerInfoReply("-2147483648", 0, 5, 200, 255));
}

TEST(Replies, ReaderInfoWithoutADatabaseStillAnswersWithAddressZero)
{
    DeviceFiles device;
    const std::string missing = device.missing();
    StreamPair pair;
    // The storage layer reports the missing database on stdout; not looked at here.
    (void)captureOutput(
        1,
        [&] {
            management::response_info(
                pair.server.get(), state::OPT_GET_READER_INFO, state::ReaderParams{1, 2, 3, 4},
                base::Paths{.netConfig = device.netConfig().c_str(), .readerDb = missing.c_str()});
        },
        device.scratch("out"));
    EXPECT_EQ(pair.sent(), readerInfoReply("0", 1, 2, 3, 4));
}

TEST(Replies, NetConfListsTheFiveValuesUnderFixedNames)
{
    DeviceFiles device;
    // The file's own keys do not name the members; a carriage return stays
    // in its value and is escaped.
    writeFile(device.netConfig(), "ipaddr=10.0.0.2\nnetmask=255.0.0.0\ngw=10.0.0.1\r\n");
    StreamPair pair;
    management::response_info(pair.server.get(), 0x11, {}, device.files());
    EXPECT_EQ(pair.sent(), "{\n\t\"response\":\t1,\n\t\"Data\":\t{\n\t\t\"IP\":\t\"10.0.0.2\",\n"
                           "\t\t\"Mask\":\t\"255.0.0.0\",\n\t\t\"Gateway\":\t\"10.0.0.1\\r\",\n"
                           "\t\t\"DNS\":\t\"\",\n\t\t\"MAC\":\t\"\"\n\t}\n}");
}

TEST(Replies, NetConfWithoutTheFileIsPlainZero)
{
    DeviceFiles device;
    const std::string missing = device.missing();
    StreamPair pair;
    management::response_info(
        pair.server.get(), 0x11, {},
        base::Paths{.netConfig = missing.c_str(), .readerDb = device.readerDb().c_str()});
    EXPECT_EQ(pair.sent(), plainReply(0));
}

struct UrlCase {
    const char *name;
    std::string stored;
    std::string json;
};

// Test output names the case, not its bytes.
void PrintTo(const UrlCase &c, std::ostream *os)
{
    *os << c.name;
}

class UrlReplies : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlReplies, EscapeOnlyWhatJsonRequires)
{
    DeviceFiles device;
    device.setUrl(GetParam().stored.c_str());
    StreamPair pair;
    management::response_info(pair.server.get(), 0x13, {}, device.files());
    EXPECT_EQ(pair.sent(), urlReply(GetParam().json));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlReplies,
    ::testing::Values(
        UrlCase{"SlashesStay", "https://gate.example:8443/ws/AccessGate",
                "\"https://gate.example:8443/ws/AccessGate\""},
        UrlCase{"Empty", "", "\"\""},
        UrlCase{"NamedEscapes", "a\"b\\c\bd\fe\nf\rg\th", "\"a\\\"b\\\\c\\bd\\fe\\nf\\rg\\th\""},
        UrlCase{"OtherControlBytesAsLowerCaseU", "\x01\x1f\x1b", "\"\\u0001\\u001f\\u001b\""},
        UrlCase{"HighBytesAndDeleteUnchanged", "caf\xc3\xa9\x7f\xff", "\"caf\xc3\xa9\x7f\xff\""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Replies, UrlThatCannotBeReadIsPlainZero)
{
    DeviceFiles device;
    device.setUrl(nullptr);
    StreamPair pair;
    management::response_info(pair.server.get(), 0x13, {}, device.files());
    EXPECT_EQ(pair.sent(), plainReply(0));
}

TEST(Replies, LongestStorableUrlIsSentWhole)
{
    DeviceFiles device;
    const std::string url = "https://gate.example/" + std::string(234, 'p');  // 255 characters
    device.setUrl(url.c_str());
    StreamPair pair;
    management::response_info(pair.server.get(), 0x13, {}, device.files());
    EXPECT_EQ(pair.sent(), urlReply("\"" + url + "\""));
}

TEST(Replies, ASendToAClosedPeerIsReportedAndDoesNotEndTheProcess)
{
    DeviceFiles device;
    StreamPair pair;
    pair.peer.reset();
    // Without MSG_NOSIGNAL this send would raise SIGPIPE and end the test.
    const std::string printed = captureOutput(
        1, [&] { EXPECT_EQ(management::response(pair.server.get(), 1), 0); },
        device.scratch("out"));
    EXPECT_EQ(printed, "Send data Failed");
}

}  // namespace
