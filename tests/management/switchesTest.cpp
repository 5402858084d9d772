// The [management] switches as the servers honour them: relay = off refuses
// every management command that would switch the relay (and nothing else),
// with a line; udp_set_net and discovery = off make the UDP parser ignore
// their command, even one that would otherwise be carried out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "management/switches.h"
#include "managementTestSupport.h"
#include "tcpserverInternal.h"
#include "udpserverInternal.h"

using namespace managementTest;

namespace {

// Sets switches for one test and puts the defaults back after it.
class Switched : public ::testing::Test {
protected:
    void TearDown() override { management::setSwitches({}); }
    DeviceFiles device;
};

struct RelayCase {
    const char *request;
    int posted;  // the reader command that reached the loop, -1 none
    bool refused;
};

TEST_F(Switched, RelayOffRefusesWhatWouldSwitchTheRelayAndOnlyThat)
{
    management::setSwitches({.relay = false});
    const RelayCase cases[] = {
        {R"({"Command":"CMD_CtrRelay"})", -1, true},
        {R"({"Command":"CMD_CtrDevice","Data":{"Light":1,"Buzzer":0,"Relay":1}})", -1, true},
        // 257 is relay 1 once cut to its byte.
        {R"({"Command":"CMD_CtrDevice","Data":{"Light":1,"Buzzer":0,"Relay":257}})", -1, true},
        {R"({"Command":"CMD_CtrDevice","Data":{"Light":2,"Buzzer":1,"Relay":256}})",
         state::OPT_CTR_DEVICE, false},
        {R"({"Command":"CMD_CtrBuzzer"})", state::OPT_CTR_BUZZER, false},
        {R"({"Command":"CMD_CtrLight"})", state::OPT_CTR_LIGHT, false},
    };
    for (const RelayCase &c : cases) {
        SCOPED_TRACE(c.request);
        FakeReaderLoop loop;
        management::CommandReply reply;
        const std::string log = captureOutput(
            1, [&] { management::parse_data(c.request, &reply, device.files()); },
            device.scratch("log"));
        const auto taken = loop.taken();
        EXPECT_EQ(reply.response, c.refused ? 0 : 1);
        if (c.posted < 0) {
            EXPECT_TRUE(taken.empty());
        } else {
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0].code, c.posted);
        }
        EXPECT_EQ(log.find("refused: relay = off in [management]\n") != std::string::npos,
                  c.refused)
            << log;
    }
}

TEST_F(Switched, UdpIgnoresTheCommandsSwitchedOffWithALineAMinute)
{
    const std::string change =
        R"({"Command":"CMD_SetNetConf","Data":{"OldIP":"192.168.1.20","IP":"192.168.1.99",)"
        R"("Mask":"","Gateway":"","DNS":"","MAC":""}})";
    const std::string search = R"({"Command":"CMD_SearchReader","Data":"RevEdizar Request"})";
    const auto parse = [&](const std::string &text, int *outcome) {
        return management::parse_data(text.c_str(), outcome, device.files());
    };
    int outcome = 0;
    management::setSwitches({.udpSetNet = false});
    const std::string log = captureOutput(
        1,
        [&] {
            EXPECT_EQ(parse(change, &outcome), 0x10);
            EXPECT_EQ(outcome, -1);
            EXPECT_EQ(parse(change, &outcome), 0x10);
            EXPECT_EQ(outcome, -1);
            EXPECT_EQ(parse(search, &outcome), 0x20);
            EXPECT_EQ(outcome, 0);
        },
        device.scratch("log"));
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
    EXPECT_EQ(log, "CMD_SetNetConf over UDP ignored: udp_set_net = off in [management]\n");

    management::setSwitches({.discovery = false});
    const std::string quiet = captureOutput(
        1,
        [&] {
            EXPECT_EQ(parse(search, &outcome), 0x20);
            EXPECT_EQ(outcome, -1);
        },
        device.scratch("log2"));
    EXPECT_EQ(quiet, "CMD_SearchReader over UDP ignored: discovery = off in [management]\n");
    EXPECT_EQ(parse(change, &outcome), 0x10);
    EXPECT_EQ(outcome, 0);
    EXPECT_NE(readFile(device.netConfig()).find("IP=192.168.1.99\n"), std::string::npos);
}

}  // namespace
