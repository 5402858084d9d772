// The request parser of the discovery and network set-up server: discovery
// requests, and network changes guarded by "OldIP"; and the discovery
// answer that cannot be sent.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "managementTestSupport.h"
#include "udpserverInternal.h"

using namespace managementTest;

namespace {

// What one call of parse_data gave: code is its return value, which names the recognised command
// (0x20 discovery, 0x10 network change, 0 neither), and outcome is what it stored through its
// pointer, 0 for accepted and -1 for refused.
struct Parsed {
    int code;
    int outcome;
};

Parsed parse(const std::string &text, const DeviceFiles &device)
{
    // Zeroed first, so outcome starts at 0: a case that expects -1 passes only if parse_data
    // stored it.
    Parsed parsed{};
    parsed.code = management::parse_data(text.c_str(), &parsed.outcome, device.files());
    return parsed;
}

// One discovery request, sent as the exact text in request, with the code and outcome it must
// give.
struct SearchCase {
    const char *name;
    std::string request;
    int code;
    int outcome;
};

// Test output names the case, not its bytes.
void PrintTo(const SearchCase &c, std::ostream *os)
{
    *os << c.name;
}

// The fixture holds no state; it carries the parameter, and each test builds its own DeviceFiles.
class Discovery : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Discovery, AnswersOnlyTheExactRequest)
{
    DeviceFiles device;
    const Parsed parsed = parse(GetParam().request, device);
    EXPECT_EQ(parsed.code, GetParam().code);
    EXPECT_EQ(parsed.outcome, GetParam().outcome);
}

// The code follows from Command alone: with bad or absent Data it stays 0x20 and the outcome is
// -1, while an unknown command gives 0 and -1. The lambda turns name into the test's name, so
// names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Requests, Discovery,
    ::testing::Values(
        SearchCase{"Exact", R"({"Command":"CMD_SearchReader","Data":"RevEdizar Request"})", 0x20,
                   0},
        SearchCase{"MemberNamesAnyCase",
                   R"({"COMMAND":"CMD_SearchReader","data":"RevEdizar Request"})", 0x20, 0},
        SearchCase{"TrailingTextIgnored",
                   R"({"Command":"CMD_SearchReader","Data":"RevEdizar Request"}garbage)", 0x20, 0},
        SearchCase{"DataInOtherCase",
                   R"({"Command":"CMD_SearchReader","Data":"revedizar request"})", 0x20, -1},
        SearchCase{"DataWithExtraCharacters",
                   R"({"Command":"CMD_SearchReader","Data":"RevEdizar Request "})", 0x20, -1},
        SearchCase{"DataMissing", R"({"Command":"CMD_SearchReader"})", 0x20, -1},
        SearchCase{"DataNotAString",
                   R"({"Command":"CMD_SearchReader","Data":{"x":"RevEdizar Request"}})", 0x20, -1},
        SearchCase{"CommandValueIsCaseSensitive",
                   R"({"Command":"cmd_searchreader","Data":"RevEdizar Request"})", 0, -1},
        SearchCase{"ReaderCommandsAreNotServedHere", R"({"Command":"CMD_CtrRelay"})", 0, -1},
        SearchCase{"NotJson", "RevEdizar Request", 0, -1}, SearchCase{"Empty", "", 0, -1},
        SearchCase{"CommandNotAString", R"({"Command":32})", 0, -1}),
    [](const auto &info) { return std::string(info.param.name); });

// Builds a CMD_SetNetConf request. The arguments are pasted in as ready JSON, quotes included, so
// a case can also pass a bare number or an escape sequence.
std::string setNet(const std::string &oldIp, const std::string &ip,
                   const std::string &rest = R"("","","","")")
{
    // rest: Mask, Gateway, DNS and MAC as JSON values, comma-separated.
    std::string members[4];
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',', from);
        members[i] =
            rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // After the last value comma is npos, so this wraps to 0; the loop has ended by then and
        // from is not used again.
        from = comma + 1;
    }
    return R"({"Command":"CMD_SetNetConf","Data":{"OldIP":)" + oldIp + R"(,"IP":)" + ip +
           R"(,"Mask":)" + members[0] + R"(,"Gateway":)" + members[1] + R"(,"DNS":)" + members[2] +
           R"(,"MAC":)" + members[3] + "}}";
}

TEST(SetNetConfOverUdp, MatchingOldIpReplacesOnlyTheNonEmptyValues)
{
    DeviceFiles device;
    // Five different values, so that one written to the wrong line would show. The default rest
    // leaves Mask, Gateway, DNS and MAC empty, and those four lines must keep what they have.
    writeFile(device.netConfig(),
              "ip=192.168.1.20\nm=255.255.255.0\ng=192.168.1.1\nd=8.8.8.8\nhw=aa\n");
    const Parsed parsed = parse(setNet(R"("192.168.1.20")", R"("10.0.0.5")"), device);
    EXPECT_EQ(parsed.code, 0x10);
    EXPECT_EQ(parsed.outcome, 0);
    EXPECT_EQ(readFile(device.netConfig()),
              "ip=10.0.0.5\nm=255.255.255.0\ng=192.168.1.1\nd=8.8.8.8\nhw=aa\n");
}

TEST(SetNetConfOverUdp, MatchingOldIpWithAllEmptyRewritesTheSameContent)
{
    DeviceFiles device;
    const Parsed parsed = parse(setNet(R"("192.168.1.20")", R"("")"), device);
    EXPECT_EQ(parsed.outcome, 0);
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
}

TEST(SetNetConfOverUdp, EmptyOldIpMatchesAFileWithoutAnIpValue)
{
    DeviceFiles device;
    // With no ip line the current address counts as empty, which is what the empty OldIP is
    // compared with.
    writeFile(device.netConfig(), "");
    const Parsed parsed =
        parse(setNet(R"("")", R"("10.0.0.5")", R"("255.0.0.0","","","")"), device);
    EXPECT_EQ(parsed.outcome, 0);
    // Entries the file had no line for are written with an empty key.
    EXPECT_EQ(readFile(device.netConfig()), "=10.0.0.5\n=255.0.0.0\n=\n=\n=\n");
}

// A request that must be refused. It needs no expected values, since every case ends in 0x10 and
// -1.
struct RefusedCase {
    const char *name;
    std::string request;
};

// Test output names the case, not its bytes.
void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class SetNetConfOverUdpRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SetNetConfOverUdpRefused, ChangesNothing)
{
    DeviceFiles device;
    const Parsed parsed = parse(GetParam().request, device);
    // The command was recognised, so its code comes back even when Data is missing.
    EXPECT_EQ(parsed.code, 0x10);
    EXPECT_EQ(parsed.outcome, -1);
    // The whole file is compared, so a refusal that came after part of a write would show.
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SetNetConfOverUdpRefused,
    ::testing::Values(
        RefusedCase{"OtherOldIp", setNet(R"("192.168.1.21")", R"("10.0.0.5")")},
        RefusedCase{"OldIpWithMore", setNet(R"("192.168.1.20 ")", R"("10.0.0.5")")},
        RefusedCase{"OldIpPrefix", setNet(R"("192.168.1.2")", R"("10.0.0.5")")},
        RefusedCase{"EmptyOldIpAgainstAValue", setNet(R"("")", R"("10.0.0.5")")},
        RefusedCase{"OldIpNotAString", setNet("192", R"("10.0.0.5")")},
        RefusedCase{
            "OldIpMissing",
            R"({"Command":"CMD_SetNetConf","Data":{"IP":"1","Mask":"","Gateway":"","DNS":"","MAC":""}})"},
        RefusedCase{"DataMissing", R"({"Command":"CMD_SetNetConf"})"},
        RefusedCase{
            "MemberMissing",
            R"({"Command":"CMD_SetNetConf","Data":{"OldIP":"192.168.1.20","IP":"1","Mask":"","Gateway":"","DNS":""}})"},
        RefusedCase{"MemberNotAString", setNet(R"("192.168.1.20")", "10")},
        RefusedCase{"ValueTooLong",
                    setNet(R"("192.168.1.20")", "\"" + std::string(64, '1') + "\"")},
        RefusedCase{"ValueWithALineFeed", setNet(R"("192.168.1.20")", R"("10.0.0.5\nx=y")")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SetNetConfOverUdp, WithoutTheSettingsFileChangesNothing)
{
    DeviceFiles device;
    const std::string missing = device.missing();
    int outcome = 0;
    // An empty OldIP would match a file without an address, so the refusal here comes from the
    // absent file and not from a mismatch.
    const std::string request = setNet(R"("")", R"("10.0.0.5")");
    const base::Paths files{missing.c_str(), device.readerDb().c_str()};
    EXPECT_EQ(management::parse_data(request.c_str(), &outcome, files), 0x10);
    EXPECT_EQ(outcome, -1);
    // The refused request must not create the file either.
    EXPECT_FALSE(exists(missing));
}

// A discovery answer with no route to the broadcast address (here a network
// namespace of its own, with no interface up) is told once, and the next
// within the minute is not; the server goes on (0) either way.
int answerWithoutARoute()
{
    // Moves the calling process into a new namespace for the rest of its life, so this must run in
    // a child process.
    if (::unshare(CLONE_NEWNET) != 0)
        return 10;
    // Both results are ORed together, so a non-zero return from either call is kept.
    int returned = 0;
    const std::string first =
        testSupport::captureOutput(1, [&] { returned |= management::sendBroadcase(9); });
    const std::string second =
        testSupport::captureOutput(1, [&] { returned |= management::sendBroadcase(9); });
    if (returned != 0)
        return 11;
    if (first != "Discovery answer not sent: Network is unreachable\n")
        return 12;
    return second.empty() ? 0 : 13;
}

TEST(DiscoveryAnswer, ThatCannotBeSentIsToldOnceAMinute)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child at once, without exit handlers or the remaining tests; its exit status
    // is how the result reaches the parent.
    if (child == 0)
        ::_exit(answerWithoutARoute());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace, 11: not 0, 12: first line, 13: second";
}

}  // namespace
