// The values a request may have stored: network settings, which the board's
// own network start-up reads as root, only as plain addresses, through both
// servers, which share the rule; service URLs only when the access check can
// use them and the reply to CMD_GetUrlAddr can carry them as JSON. A value
// refused is logged by the member's name, and nothing is stored.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"
#include "udpserverInternal.h"

using namespace managementTest;

namespace {

// Network settings ------------------------------------------------------------------

enum class Server { Tcp, Udp };

struct NetValueCase {
    const char *name;
    size_t member;      // position in kNetSettingNames
    std::string value;  // as the JSON text carries it (escapes undone by the parser)
    bool stored;
};

// Test output names the case, not its bytes.
void PrintTo(const NetValueCase &c, std::ostream *os)
{
    *os << c.name;
}

// The request with `value` for one member and "" (keep) for the others; over
// UDP it is addressed to the device by its current IP value (kNetFile).
std::string netRequest(Server server, size_t member, const std::string &value)
{
    std::string data = server == Server::Udp ? R"("OldIP":"192.168.1.20",)" : "";
    for (size_t i = 0; i < storage::kNetSettingNames.size(); ++i) {
        data += std::string(i > 0 ? "," : "") + "\"" + storage::kNetSettingNames[i] + "\":\"" +
                (i == member ? value : "") + "\"";
    }
    return R"({"Command":"CMD_SetNetConf","Data":{)" + data + "}}";
}

struct NetOutcome {
    int code = -2;
    int outcome = -2;
    std::string printed;
};

NetOutcome storeOver(Server server, const std::string &request, const DeviceFiles &device)
{
    NetOutcome got;
    got.printed = captureOutput(
        1,
        [&] {
            if (server == Server::Tcp) {
                management::CommandReply out;
                got.code = management::parse_data(request.c_str(), &out, device.files());
                got.outcome = out.outcome();
            } else {
                got.code = management::parse_data(request.c_str(), &got.outcome, device.files());
            }
        },
        device.scratch("out"));
    return got;
}

// kNetFile with line `member` holding `value`.
std::string netFileWith(size_t member, const std::string &value)
{
    const std::string lines[] = {"IP=192.168.1.20", "Mask=255.255.255.0", "Gateway=192.168.1.1",
                                 "DNS=8.8.8.8", "MAC=00:11:22:33:44:55"};
    std::string file;
    for (size_t i = 0; i < std::size(lines); ++i)
        file += (i == member ? std::string(storage::kNetSettingNames[i]) + "=" + value : lines[i]) +
                "\n";
    return file;
}

class NetValues : public ::testing::TestWithParam<std::tuple<NetValueCase, Server>> {};

TEST_P(NetValues, OnlyPlainAddressesAreStored)
{
    const auto &[c, server] = GetParam();
    DeviceFiles device;
    const NetOutcome got = storeOver(server, netRequest(server, c.member, c.value), device);
    EXPECT_EQ(got.code, 0x10);
    if (c.stored) {
        EXPECT_EQ(got.outcome, 0);
        EXPECT_EQ(readFile(device.netConfig()), netFileWith(c.member, c.value));
        EXPECT_EQ(got.printed, "");
    } else {
        EXPECT_EQ(got.outcome, -1);
        EXPECT_EQ(readFile(device.netConfig()), kNetFile);
        const std::string rule =
            c.member == 4 ? "six hex pairs separated by ':'" : "a dotted IPv4 address";
        EXPECT_EQ(got.printed, std::string("CMD_SetNetConf refused: ") +
                                   storage::kNetSettingNames[c.member] + " is not " + rule + "\n");
    }
}

const NetValueCase kNetValueCases[] = {
    {"Address", 0, "10.200.0.9", true},
    {"AllZero", 1, "0.0.0.0", true},
    {"Highest", 3, "255.255.255.255", true},
    {"ZeroOctets", 2, "10.0.0.1", true},
    {"MacUpperCase", 4, "00:1A:2B:3C:4D:5E", true},
    {"MacLowerCase", 4, "02:ab:cd:ef:00:01", true},
    // What a start-up script sourcing the file would run or mangle.
    {"ShellCommandsAfterAnAddress", 0, "10.200.0.1;touch /tmp/x;$(id)", false},
    {"SpaceAndCarriageReturn", 1, "a b\\rc", false},
    {"CommandSubstitution", 2, "$(reboot)", false},
    {"LineFeedAndAnotherSetting", 3, "10.0.0.1\\nMAC=00:00:00:00:00:00", false},
    {"TrailingLineFeed", 0, "10.200.0.1\\n", false},
    {"LeadingSpace", 0, " 10.200.0.1", false},
    {"TrailingSpace", 3, "10.200.0.1 ", false},
    {"MacWithACommand", 4, "02:00:00:00:00:01;reboot", false},
    {"MacTrailingSpace", 4, "02:00:00:00:00:01 ", false},
    // Not four decimal octets of 0 to 255.
    {"OctetAbove255", 0, "10.200.0.256", false},
    {"FourDigitOctet", 2, "1000.0.0.1", false},
    {"ThreeOctets", 3, "10.200.0", false},
    {"FiveOctets", 0, "10.200.0.1.5", false},
    {"EmptyOctet", 0, "10..0.1", false},
    {"TrailingDot", 1, "255.255.255.", false},
    {"Sign", 0, "+10.200.0.1", false},
    {"NegativeOctet", 2, "10.-1.0.1", false},
    {"Hexadecimal", 0, "0x0a.200.0.1", false},
    {"PrefixLength", 0, "10.200.0.1/24", false},
    {"HostName", 3, "dns.example", false},
    {"OtherScriptsDigits", 0, "\u0661\u0660.\u0662.\u0663.\u0664", false},
    {"MacInTheIpMember", 0, "02:00:00:00:00:01", false},
    // Leading zeros: read as octal by some parsers (010 is 8 there).
    {"LeadingZero", 0, "10.200.0.01", false},
    {"LeadingZeroFirstOctet", 2, "010.200.0.1", false},
    {"DoubleZero", 1, "255.00.0.0", false},
    // Not six hex pairs separated by ':'.
    {"MacFivePairs", 4, "02:00:00:00:00", false},
    {"MacSevenPairs", 4, "02:00:00:00:00:01:02", false},
    {"MacDashes", 4, "02-00-00-00-00-01", false},
    {"MacSingleDigits", 4, "2:0:0:0:0:1", false},
    {"MacNotHex", 4, "02:00:00:00:00:0g", false},
    {"MacWithoutSeparators", 4, "020000000001", false},
    {"AddressInTheMacMember", 4, "10.200.0.1", false},
};

INSTANTIATE_TEST_SUITE_P(Values, NetValues,
                         ::testing::Combine(::testing::ValuesIn(kNetValueCases),
                                            ::testing::Values(Server::Tcp, Server::Udp)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Server::Tcp ? "_Tcp" : "_Udp");
                         });

TEST(NetValues, OneRefusedMemberRefusesTheWholeChangeAndTheFirstIsNamed)
{
    DeviceFiles device;
    const NetOutcome got = storeOver(
        Server::Tcp,
        R"({"Command":"CMD_SetNetConf","Data":{"IP":"10.0.0.9","Mask":"","Gateway":"10.0.0.1 ",)"
        R"("DNS":"","MAC":"zz"}})",
        device);
    EXPECT_EQ(got.outcome, -1);
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
    EXPECT_EQ(got.printed, "CMD_SetNetConf refused: Gateway is not a dotted IPv4 address\n");
}

// Service URL -----------------------------------------------------------------------

struct UrlCase {
    const char *name;
    std::string url;  // as the JSON text carries it
    bool stored;
    bool logged;  // refused by this rule (a line), not by storage's length limit (none)
};

// Test output names the case, not its bytes.
void PrintTo(const UrlCase &c, std::ostream *os)
{
    *os << c.name;
}

class UrlValues : public ::testing::TestWithParam<UrlCase> {};

constexpr const char *kStoredUrl = "https://gate.example/ws/AccessGate";

TEST_P(UrlValues, OnlyUsableUrlsAreStored)
{
    const UrlCase &c = GetParam();
    DeviceFiles device;
    const std::string request = R"({"Command":"CMD_SetUrlAddr","Data":")" + c.url + "\"}";
    management::CommandReply out;
    int code = -2;
    const std::string printed = captureOutput(
        1, [&] { code = management::parse_data(request.c_str(), &out, device.files()); },
        device.scratch("out"));
    EXPECT_EQ(code, 0x12);
    if (c.stored) {
        EXPECT_EQ(out.outcome(), 0);
        EXPECT_EQ(device.column("serverUrl"), c.url);
        EXPECT_EQ(printed, "");
        return;
    }
    EXPECT_EQ(out.outcome(), -1);
    EXPECT_EQ(device.column("serverUrl"), kStoredUrl);
    EXPECT_EQ(printed, c.logged ? "CMD_SetUrlAddr refused: not an http:// or https:// URL of "
                                  "printable UTF-8 without spaces\n"
                                : "");
}

const std::string kHost = "https://gate.example/";

const UrlCase kUrlCases[] = {
    {"Https", "https://gate.example/ws/AccessGate", true, false},
    {"HttpWithPortAndQuery", "http://10.200.0.2:8080/ws?site='a';b", true, false},
    {"SchemeInAnyCase", "HtTpS://Gate.Example/ws", true, false},
    {"HostOnly", "http://gate.example", true, false},
    {"Ipv6Literal", "https://[fd00::1]:8443/ws", true, false},
    {"UserBeforeTheHost", "https://reader@gate.example/ws", true, false},
    {"TwoByteCharacters", kHost + "Zugang/\xc3\xa4\xc3\xb6", true, false},
    {"ThreeByteCharacter", kHost + "\xe2\x82\xac", true, false},
    {"FourByteCharacter", kHost + "\xf0\x9f\x98\x80", true, false},
    {"HighestCodePoint", kHost + "\xf4\x8f\xbf\xbf", true, false},
    {"LongestStorageKeeps", kHost + std::string(255 - kHost.size(), 'p'), true, false},
    // Not an http or https URL with a host.
    {"Empty", "", false, true},
    {"NoScheme", "gate.example/ws", false, true},
    {"OtherScheme", "ftp://gate.example/ws", false, true},
    {"FileScheme", "file:///etc/passwd", false, true},
    {"SchemeWithoutSlashes", "https:gate.example/ws", false, true},
    {"SchemeAlone", "https://", false, true},
    {"EmptyHostBeforeThePath", "https:///ws", false, true},
    {"PortWithoutHost", "https://:443/ws", false, true},
    {"UserWithoutHost", "https://reader@/ws", false, true},
    {"EmptyIpv6Literal", "https://[]/ws", false, true},
    {"QueryWithoutHost", "http://?x=1", false, true},
    // Spaces and control characters.
    {"Space", "https://gate.example/ws AccessGate", false, true},
    {"Tab", "https://gate.example/\\tws", false, true},
    {"HeaderInjection", "https://gate.example/ws\\r\\nHost: other", false, true},
    {"Escape", "https://gate.example/\\u001b[31m", false, true},
    {"Delete", kHost + "\x7f", false, true},
    // Not valid UTF-8.
    {"Latin1Byte", kHost + "\xe4", false, true},
    {"InvalidByte", kHost + "\xff", false, true},
    {"LoneContinuationByte", kHost + "\x80", false, true},
    {"TruncatedAtTheEnd", kHost + "\xe2\x82", false, true},
    {"TruncatedBeforeAscii", kHost + "\xc3" + "a", false, true},
    {"OverlongTwoBytes", kHost + "\xc0\xaf", false, true},
    {"OverlongThreeBytes", kHost + "\xe0\x80\xaf", false, true},
    {"OverlongFourBytes", kHost + "\xf0\x82\x82\xac", false, true},
    {"FirstSurrogate", kHost + "\xed\xa0\x80", false, true},
    {"LastSurrogate", kHost + "\xed\xbf\xbf", false, true},
    {"AboveTheHighestCodePoint", kHost + "\xf4\x90\x80\x80", false, true},
    {"LeadByteF5", kHost + "\xf5\x80\x80\x80", false, true},
    // Usable, but longer than the access check reads: storage refuses it.
    {"LongerThanStorageKeeps", kHost + std::string(256 - kHost.size(), 'p'), false, false},
};

INSTANTIATE_TEST_SUITE_P(Urls, UrlValues, ::testing::ValuesIn(kUrlCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A user part in an http:// URL would go out in clear (the runtime sends it
// as an Authorization: Basic header): refused with a line of its own. Over
// https:// it travels inside TLS and is stored.
TEST(UrlValues, AUserPartIsStoredOnlyForHttps)
{
    const struct {
        const char *url;
        bool stored;
    } cases[] = {
        {"http://reader:secret@gate.example/ws", false},
        {"HTTP://reader@gate.example:8080/ws", false},
        {"http://gate.example/ws/reader@site", false},
        {"https://reader:secret@gate.example/ws", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        DeviceFiles device;
        const std::string request =
            R"({"Command":"CMD_SetUrlAddr","Data":")" + std::string(c.url) + "\"}";
        management::CommandReply out;
        const std::string printed = captureOutput(
            1, [&] { management::parse_data(request.c_str(), &out, device.files()); },
            device.scratch("out"));
        EXPECT_EQ(out.outcome(), c.stored ? 0 : -1);
        EXPECT_EQ(device.column("serverUrl"), c.stored ? c.url : kStoredUrl);
        EXPECT_EQ(printed, c.stored ? ""
                                    : "CMD_SetUrlAddr refused: a user part in an http:// URL "
                                      "would send its password in clear (use https://)\n");
    }
}

}  // namespace
