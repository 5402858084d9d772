// The command parser of the command server: which request posts which reader
// command with which arguments (seen by a stand-in for the reader service
// loop), the member rules, and the commands that work on the settings files.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

struct Parsed {
    int code;
    management::CommandReply out;
    std::vector<FakeReaderLoop::Taken> taken;
};

Parsed parse(const std::string &request, const DeviceFiles &device, int readerOutcome = 0,
             state::ReaderParams readValues = {})
{
    FakeReaderLoop loop(readerOutcome, readValues);
    Parsed parsed{};
    // The parser and storage may print; that text goes to a scratch file and is thrown away. A
    // test that checks the printed lines has to call parse_data itself.
    std::string scratch = device.scratch("out");
    (void)captureOutput(
        1,
        [&] { parsed.code = management::parse_data(request.c_str(), &parsed.out, device.files()); },
        scratch);
    // Taken before the return, because the loop is a local and ends with this function.
    parsed.taken = loop.taken();
    return parsed;
}

// Command table ---------------------------------------------------------------------

struct PostCase {
    const char *name;
    std::string request;
    // The code parse_data has to return. A recognised command with bad arguments still gives its
    // own code; 0 stands for no recognised command.
    int code;
    // The reader command posted, with the arguments it carries; -1 when none.
    int posted;
    // Compared for OPT_SET_READER_INFO alone; other cases leave it empty.
    state::ReaderParams params;
    // Compared for the buzzer, relay and light commands; the 0 in other cases is a filler and is
    // not checked.
    int32_t action;
    // Compared for OPT_CTR_DEVICE alone.
    state::DeviceAction device;
};

// Test output names the case, not its bytes.
void PrintTo(const PostCase &c, std::ostream *os)
{
    *os << c.name;
}

// Fixture of the table-driven cases. The plain TESTs further down use the same word just as a
// suite name: googletest registers these cases under the prefix "Requests/", so the two do not
// collide.
class CommandTable : public ::testing::TestWithParam<PostCase> {};

// Each case runs against a fresh device and a reader that succeeds, so an outcome of -1 can come
// from the request alone. What is posted and the outcome must agree: nothing posted goes with -1,
// one posted command with 0.
TEST_P(CommandTable, PostsTheReaderCommandWithItsArguments)
{
    const PostCase &c = GetParam();
    DeviceFiles device;
    const Parsed parsed = parse(c.request, device);
    EXPECT_EQ(parsed.code, c.code);
    // Leaves early because there is no taken[0] to look at in these cases.
    if (c.posted < 0) {
        EXPECT_TRUE(parsed.taken.empty());
        EXPECT_EQ(parsed.out.outcome(), -1);
        return;
    }
    // An ASSERT, since the lines below index the first element; two posted commands for one
    // request would fail here as well.
    ASSERT_EQ(parsed.taken.size(), 1u);
    const state::ReaderCommandArgs &args = parsed.taken[0].args;
    EXPECT_EQ(parsed.taken[0].code, c.posted);
    EXPECT_EQ(parsed.out.outcome(), 0);
    // Checks just the arguments that belong to the posted command, so the filler values in the
    // table cannot cause a false failure.
    switch (c.posted) {
    case state::OPT_SET_READER_INFO:
        EXPECT_EQ(args.params.tRelay, c.params.tRelay);
        EXPECT_EQ(args.params.tLight, c.params.tLight);
        EXPECT_EQ(args.params.tBuzzer, c.params.tBuzzer);
        EXPECT_EQ(args.params.status, c.params.status);
        break;
    case state::OPT_CTR_BUZZER:
    case state::OPT_CTR_RELAY:
    case state::OPT_CTR_LIGHT:
        EXPECT_EQ(args.action, c.action);
        break;
    case state::OPT_CTR_DEVICE:
        EXPECT_EQ(args.device.light, c.device.light);
        EXPECT_EQ(args.device.buzzer, c.device.buzzer);
        EXPECT_EQ(args.device.relay, c.device.relay);
        break;
    // The read command (0x91) ends here: it has no arguments to compare, and its code and outcome
    // were checked above.
    default:
        break;
    }
}

// A complete request that several tests share. Its address 9 differs from the 7 a fresh device has
// stored, so a test can tell whether the address was written.
const char *kInfo =
    R"({"Command":"CMD_SetReaderInfo","Data":{"devAddr":9,"tRelay":3,"tLight":4,"tBuzzer":5,"Status":6}})";

// The initialisers follow the field order: name, request, code, posted, params, action, device.
// Device arguments are cut to 8 bits, so a Relay of 300 arrives as 300 - 256 = 44. The
// single-output commands carry action 1 whatever their "Data" says, even 0 or "off".
// CommandIsANumber sends 147, which is 0x93, the relay's own code: a command is recognised by its
// name as a string, not by its number.
INSTANTIATE_TEST_SUITE_P(
    Requests, CommandTable,
    ::testing::Values(
        PostCase{"SetReaderInfo", kInfo, 0x90, 0x90, {3, 4, 5, 6}, 0, {}},
        PostCase{"GetReaderInfo", R"({"Command":"CMD_GetReaderInfo"})", 0x91, 0x91, {}, 0, {}},
        PostCase{"BuzzerWithoutData", R"({"Command":"CMD_CtrBuzzer"})", 0x92, 0x92, {}, 1, {}},
        PostCase{"BuzzerIgnoresItsData",
                 R"({"Command":"CMD_CtrBuzzer","Data":0})",
                 0x92,
                 0x92,
                 {},
                 1,
                 {}},
        PostCase{"Relay", R"({"Command":"CMD_CtrRelay","Data":{"x":0}})", 0x93, 0x93, {}, 1, {}},
        PostCase{"Light", R"({"Command":"CMD_CtrLight","Data":"off"})", 0x94, 0x94, {}, 1, {}},
        PostCase{"Device",
                 R"({"Command":"CMD_CtrDevice","Data":{"Light":2,"Buzzer":1,"Relay":300}})",
                 0x97,
                 0x97,
                 {},
                 0,
                 {2, 1, 44}},
        // Member names in any letter case; the first matching member counts.
        PostCase{"DeviceMembersAnyCase",
                 R"({"command":"CMD_CtrDevice","DATA":{"light":5,"BUZZER":0,"rElAy":1}})",
                 0x97,
                 0x97,
                 {},
                 0,
                 {5, 0, 1}},
        PostCase{"FirstCommandMemberCounts",
                 R"({"COMMAND":"CMD_CtrRelay","Command":"CMD_CtrLight"})",
                 0x93,
                 0x93,
                 {},
                 1,
                 {}},
        PostCase{
            "FirstDataMemberCounts",
            R"({"Command":"CMD_CtrDevice","Data":{"Light":1,"Buzzer":2,"Relay":3},"data":{"Light":9,"Buzzer":9,"Relay":9}})",
            0x97,
            0x97,
            {},
            0,
            {1, 2, 3}},
        PostCase{"OnlyTheFirstValueIsRead",
                 R"({"Command":"CMD_CtrRelay"} {"Command":"CMD_CtrLight"})",
                 0x93,
                 0x93,
                 {},
                 1,
                 {}},
        // Missing arguments fail under the command's own code, nothing posted.
        PostCase{
            "SetReaderInfoWithoutStatus",
            R"({"Command":"CMD_SetReaderInfo","Data":{"devAddr":9,"tRelay":3,"tLight":4,"tBuzzer":5}})",
            0x90,
            -1,
            {},
            0,
            {}},
        PostCase{
            "SetReaderInfoWithoutData", R"({"Command":"CMD_SetReaderInfo"})", 0x90, -1, {}, 0, {}},
        PostCase{"SetReaderInfoWithStringData",
                 R"({"Command":"CMD_SetReaderInfo","Data":"devAddr"})",
                 0x90,
                 -1,
                 {},
                 0,
                 {}},
        PostCase{"DeviceWithoutRelay",
                 R"({"Command":"CMD_CtrDevice","Data":{"Light":1,"Buzzer":1}})",
                 0x97,
                 -1,
                 {},
                 0,
                 {}},
        // No recognised command: code 0, nothing posted.
        PostCase{"CommandValueIsCaseSensitive", R"({"Command":"cmd_ctrrelay"})", 0, -1, {}, 0, {}},
        PostCase{"UnknownCommand", R"({"Command":"CMD_Reboot"})", 0, -1, {}, 0, {}},
        PostCase{"CommandIsANumber", R"({"Command":147})", 0, -1, {}, 0, {}},
        PostCase{"EmptyObject", "{}", 0, -1, {}, 0, {}},
        PostCase{"NotJson", "CMD_CtrRelay", 0, -1, {}, 0, {}},
        PostCase{"Truncated", R"({"Command":"CMD_CtrRel)", 0, -1, {}, 0, {}},
        PostCase{"EmptyText", "", 0, -1, {}, 0, {}},
        PostCase{"ArrayOfRequests", R"([{"Command":"CMD_CtrRelay"}])", 0, -1, {}, 0, {}},
        PostCase{"CommandInsideData", R"({"Data":{"Command":"CMD_CtrRelay"}})", 0, -1, {}, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The reply is put together from two sources: the address comes from the database, the other four
// values from the reader. Distinct numbers make a swapped pair show up.
TEST(CommandTable, GetReaderInfoHandsBackTheValuesRead)
{
    DeviceFiles device;
    const Parsed parsed =
        parse(R"({"Command":"CMD_GetReaderInfo"})", device, 0, state::ReaderParams{11, 22, 33, 44});
    EXPECT_EQ(parsed.out.outcome(), 0);
    // The reply's data: the stored device address, then the values read.
    const char *const names[] = {"devAddr", "tRelay", "tLight", "tBuzzer", "Status"};
    const int expected[] = {7, 11, 22, 33, 44};
    for (size_t i = 0; i < std::size(names); ++i) {
        // The lookup is case-sensitive on purpose of the check: requests may spell member names in
        // any case, but the reply's spelling is fixed, including the capital in "Status". The
        // pointer belongs to the reply and must not be freed here.
        const cJSON *member = cJSON_GetObjectItemCaseSensitive(parsed.out.data.get(), names[i]);
        // Also stops on an absent member, for which cJSON_IsNumber gives false, before the pointer
        // is followed on the next line.
        ASSERT_TRUE(cJSON_IsNumber(member)) << names[i];
        EXPECT_EQ(member->valuedouble, expected[i]) << names[i];
    }
}

// The -1 comes from the reader, not from the parser: one command was taken, whereas a request
// refused for its arguments posts none.
TEST(CommandTable, AFailedReaderCommandIsTheOutcome)
{
    DeviceFiles device;
    for (const char *request :
         {R"({"Command":"CMD_CtrRelay"})", R"({"Command":"CMD_GetReaderInfo"})", kInfo}) {
        const Parsed parsed = parse(request, device, -1);
        EXPECT_EQ(parsed.taken.size(), 1u) << request;
        EXPECT_EQ(parsed.out.outcome(), -1) << request;
    }
}

// An outcome of -1 does not mean that nothing changed. The address is stored whatever the reader
// answers, so the column goes from 7 to 9 although the command fails.
TEST(CommandTable, SetReaderInfoStoresTheAddressEvenWhenTheReaderFails)
{
    DeviceFiles device;
    const Parsed parsed = parse(kInfo, device, -1);
    EXPECT_EQ(parsed.out.outcome(), -1);
    EXPECT_EQ(device.column("devAddr"), "9");
}

// Reply 1 means the device address was stored and the reader took its
// parameters: an address that could not be stored fails the command, though
// the reader still gets its parameters, and storage says why.
TEST(CommandTable, SetReaderInfoFailsWhenTheAddressIsNotStored)
{
    struct Case {
        const char *name;
        const char *setUp;  // run on the provisioned database
        bool removeFile;
        std::string line;  // what storage prints; the path stands for itself
    };
    // Three ways for the write to fail: the table is there but its row has another id, the table
    // is gone, or the whole file is gone. Each has its own message, so an update that matches no
    // row is told apart from an SQL error.
    const Case cases[] = {
        {"NoRowOne", "update readerInfo set id=2", false,
         ": table readerInfo has no row 1, nothing stored\n"},
        {"NoTable", "drop table readerInfo", false, "no such table: readerInfo\n"},
        {"NoFile", "", true, ": unable to open database file (No such file or directory)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceFiles device;
        // An empty text means there is no statement to run; that case removes the file instead.
        if (*c.setUp != '\0')
            runSql(device.readerDb(), c.setUp);
        if (c.removeFile) {
            ASSERT_EQ(::unlink(device.readerDb().c_str()), 0);
        }
        // Set up by hand instead of through parse(), which discards the printed text this test
        // needs.
        FakeReaderLoop loop;
        management::CommandReply out;
        const std::string printed = captureOutput(
            1, [&] { management::parse_data(kInfo, &out, device.files()); }, device.scratch("out"));
        EXPECT_EQ(out.outcome(), -1);
        ASSERT_EQ(loop.taken().size(), 1u);
        EXPECT_EQ(loop.taken()[0].code, state::OPT_SET_READER_INFO);
        // Searched for rather than compared whole, because the message can have the database path
        // in front of it.
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        EXPECT_EQ(printed.back(), '\n');
    }
}

// The members are checked before anything is written: the request has a valid devAddr of 9 and
// lacks just "Status", yet the stored address stays 7.
TEST(CommandTable, SetReaderInfoWithAMissingMemberStoresNothing)
{
    DeviceFiles device;
    parse(
        R"({"Command":"CMD_SetReaderInfo","Data":{"devAddr":9,"tRelay":3,"tLight":4,"tBuzzer":5}})",
        device);
    EXPECT_EQ(device.column("devAddr"), "7");
}

// Member rules ------------------------------------------------------------------------

struct NumberCase {
    const char *name;
    // Pasted into the request as it stands, without added quotes, so a case can use any JSON type;
    // a string has to bring its own quotes.
    const char *json;
    // The low 8 bits of the truncated number: -2.9 becomes -2, which is 254 as a byte.
    uint8_t byte;     // as a reader parameter
    int32_t devAddr;  // as the device address
};

// Test output names the case, not its bytes.
void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << c.name;
}

// Fixture for the conversion rules, with one JSON value per case.
class MemberRules : public ::testing::TestWithParam<NumberCase> {};

// Puts the same value into devAddr, tRelay and "Status", so one request shows both widths: the
// address keeps 32 bits, the parameters 8. A value of the wrong type does not refuse the command
// here, as one command must still be posted.
TEST_P(MemberRules, NumbersAreTruncatedAndParametersCutTo8Bits)
{
    const NumberCase &c = GetParam();
    DeviceFiles device;
    const std::string request =
        std::string(R"({"Command":"CMD_SetReaderInfo","Data":{"devAddr":)") + c.json +
        R"(,"tRelay":)" + c.json + R"(,"tLight":0,"tBuzzer":0,"Status":)" + c.json + "}}";
    const Parsed parsed = parse(request, device);
    ASSERT_EQ(parsed.taken.size(), 1u);
    EXPECT_EQ(parsed.taken[0].args.params.tRelay, c.byte);
    EXPECT_EQ(parsed.taken[0].args.params.status, c.byte);
    // The column is read back as text, hence the conversion of the expected number.
    EXPECT_EQ(device.column("devAddr"), std::to_string(c.devAddr));
}

// The order of the steps shows in the numbers. 4294967340 is 2^32 + 44: wrapping would give the
// byte 44, but it is first held at INT32_MAX, whose low byte is 255. In the same way -3e9 becomes
// INT32_MIN with low byte 0, and 2.56e2 is 256, stored whole as the address but 0 as a parameter.
// true counts as 1; strings, arrays, objects and null count as 0.
INSTANTIATE_TEST_SUITE_P(
    Values, MemberRules,
    ::testing::Values(NumberCase{"Cut300", "300", 44, 300}, NumberCase{"Fraction", "2.9", 2, 2},
                      NumberCase{"NegativeFractionTowardZero", "-2.9", 254, -2},
                      NumberCase{"MinusOne", "-1", 255, -1}, NumberCase{"True", "true", 1, 1},
                      NumberCase{"False", "false", 0, 0}, NumberCase{"Null", "null", 0, 0},
                      NumberCase{"StringOfDigits", R"("12")", 0, 0},
                      NumberCase{"Array", "[5]", 0, 0}, NumberCase{"Object", R"({"v":5})", 0, 0},
                      NumberCase{"Exponent", "2.56e2", 0, 256},
                      NumberCase{"Int32Max", "2147483647", 255, INT32_MAX},
                      NumberCase{"Int32Min", "-2147483648", 0, INT32_MIN},
                      // Outside the 32-bit range a number is held at the nearest limit.
                      NumberCase{"AboveRangeSaturates", "4294967340", 255, INT32_MAX},
                      NumberCase{"BelowRangeSaturates", "-3e9", 0, INT32_MIN},
                      NumberCase{"HugeSaturates", "1e400", 255, INT32_MAX}),
    [](const auto &info) { return std::string(info.param.name); });

// Network settings ---------------------------------------------------------------------

std::string netRequest(const std::string &ip, const std::string &mask, const std::string &gateway,
                       const std::string &dns, const std::string &mac)
{
    // The values are pasted without escaping, so a caller who wants a special character has to
    // pass its JSON escape. All five members are present even when empty, because a missing one
    // refuses the request while an empty one means "leave as it is".
    return R"({"Command":"CMD_SetNetConf","Data":{"IP":")" + ip + R"(","Mask":")" + mask +
           R"(","Gateway":")" + gateway + R"(","DNS":")" + dns + R"(","MAC":")" + mac + R"("}})";
}

// The keys in this file are not the member names of the request: "ipaddr" takes IP and "gw" takes
// Gateway. The test would fail if a handler wrote its own key names over those already in the
// file.
TEST(SetNetConf, ReplacesOnlyTheNonEmptyValuesAndKeepsEveryKey)
{
    DeviceFiles device;
    writeFile(device.netConfig(), "ipaddr=1.1.1.1\nmask=2\ngw=3\ndns=4\nhw=5\n");
    const Parsed parsed = parse(netRequest("10.0.0.9", "", "10.0.0.1", "", ""), device);
    EXPECT_EQ(parsed.code, 0x10);
    EXPECT_EQ(parsed.out.outcome(), 0);
    EXPECT_EQ(readFile(device.netConfig()), "ipaddr=10.0.0.9\nmask=2\ngw=10.0.0.1\ndns=4\nhw=5\n");
    EXPECT_TRUE(parsed.taken.empty());
}

// Five empty values are a valid request, not an error: it succeeds and the file a fresh device
// starts with comes out byte for byte the same.
TEST(SetNetConf, AllEmptyRewritesTheSameContent)
{
    DeviceFiles device;
    const Parsed parsed = parse(netRequest("", "", "", "", ""), device);
    EXPECT_EQ(parsed.out.outcome(), 0);
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
}

struct RefusedNetCase {
    const char *name;
    std::string request;
};

// Test output names the case, not its bytes.
void PrintTo(const RefusedNetCase &c, std::ostream *os)
{
    *os << c.name;
}

// Fixture for requests that name the command correctly but carry unusable settings.
class SetNetConfRefused : public ::testing::TestWithParam<RefusedNetCase> {};

// A refusal keeps the command's code 0x10 and shows in the outcome. All values have to be checked
// before the file is touched: LateMemberTooLong has a good IP and a MAC of 70 characters, so
// storing values one by one would leave the new IP behind.
TEST_P(SetNetConfRefused, FailsAndLeavesTheFileAsItWas)
{
    DeviceFiles device;
    const Parsed parsed = parse(GetParam().request, device);
    EXPECT_EQ(parsed.code, 0x10);
    EXPECT_EQ(parsed.out.outcome(), -1);
    EXPECT_EQ(readFile(device.netConfig()), kNetFile);
}

// With the key "IP" a line holds at most 59 characters of value.
const std::string k59(59, '1');

// k59 + "1" is 60 characters, one more than a line with the key "IP" can hold. In the last case
// the doubled backslash reaches the JSON text as an escape and is decoded to a line feed; written
// out, it would add a DNS line of its own to the file. NumberForAString shows that numbers are not
// converted here, unlike the reader parameters.
INSTANTIATE_TEST_SUITE_P(
    Requests, SetNetConfRefused,
    ::testing::Values(
        RefusedNetCase{"WithoutData", R"({"Command":"CMD_SetNetConf"})"},
        RefusedNetCase{
            "WithoutMac",
            R"({"Command":"CMD_SetNetConf","Data":{"IP":"1","Mask":"","Gateway":"","DNS":""}})"},
        RefusedNetCase{
            "NumberForAString",
            R"({"Command":"CMD_SetNetConf","Data":{"IP":1,"Mask":"","Gateway":"","DNS":"","MAC":""}})"},
        RefusedNetCase{"DataIsAString", R"({"Command":"CMD_SetNetConf","Data":"10.0.0.9"})"},
        RefusedNetCase{"ValueLongerThanAnEntryHolds",
                       netRequest(std::string(64, '1'), "", "", "", "")},
        RefusedNetCase{"LineLongerThanTheFileAllows", netRequest(k59 + "1", "", "", "", "")},
        RefusedNetCase{"LateMemberTooLong",
                       netRequest("10.0.0.9", "", "", "", std::string(70, 'a'))},
        RefusedNetCase{"ValueWithALineFeed", netRequest("10.0.0.9\\nDNS=6.6.6.6", "", "", "", "")}),
    [](const auto &info) { return std::string(info.param.name); });

// Calls parse_data directly because parse() passes the device's own files, and here the settings
// path has to name a file that does not exist.
TEST(SetNetConf, WithoutTheSettingsFileFailsAndCreatesNothing)
{
    DeviceFiles device;
    const std::string missing = device.missing();
    management::CommandReply out;
    const std::string request = netRequest("10.0.0.9", "", "", "", "");
    const base::Paths files{missing.c_str(), device.readerDb().c_str()};
    EXPECT_EQ(management::parse_data(request.c_str(), &out, files), 0x10);
    EXPECT_EQ(out.outcome(), -1);
    EXPECT_FALSE(exists(missing));
}

// Service URL and queries ------------------------------------------------------------

TEST(SetUrlAddr, StoresTheStringAsGiven)
{
    DeviceFiles device;
    // The quote, semicolon and comment marks would change an SQL statement if the value were
    // pasted into its text, so reading back the same string shows it was handled as data. It
    // contains no double quote or backslash and so fits into the JSON below unescaped.
    const std::string url =
        "https://gate.example/ws/AccessGate?x=1';drop/**/table/**/readerInfo;--";
    const Parsed parsed = parse(R"({"Command":"CMD_SetUrlAddr","Data":")" + url + "\"}", device);
    EXPECT_EQ(parsed.code, 0x12);
    EXPECT_EQ(parsed.out.outcome(), 0);
    EXPECT_EQ(device.column("serverUrl"), url);
}

// Two separate causes of failure: first "Data" that is absent or not a string, with a good
// database, then good "Data" with no database file.
TEST(SetUrlAddr, FailsWithoutAStringOrADatabase)
{
    DeviceFiles device;
    for (const char *request :
         {R"({"Command":"CMD_SetUrlAddr"})", R"({"Command":"CMD_SetUrlAddr","Data":5})",
          R"({"Command":"CMD_SetUrlAddr","Data":{"url":"x"}})"}) {
        const Parsed parsed = parse(request, device);
        EXPECT_EQ(parsed.code, 0x12) << request;
        EXPECT_EQ(parsed.out.outcome(), -1) << request;
    }
    // Still the URL of a fresh device, after all three refused requests.
    EXPECT_EQ(device.column("serverUrl"), "https://gate.example/ws/AccessGate");

    // The second half: a valid request, so the -1 can come from the database path alone.
    const std::string missing = device.missing();
    management::CommandReply out;
    (void)captureOutput(
        1,
        [&] {
            management::parse_data(
                R"({"Command":"CMD_SetUrlAddr","Data":"http://x"})", &out,
                base::Paths{.netConfig = device.netConfig().c_str(), .readerDb = missing.c_str()});
        },
        device.scratch("out"));
    EXPECT_EQ(out.outcome(), -1);
}

// The queries of the settings files read them in their handler and never
// ask the reader; their data is in the reply they hand back.
TEST(Queries, ReadTheSettingsWithoutTheReader)
{
    DeviceFiles device;
    // The first request carries a "Data" it has no use for, which must not make the query fail.
    for (const auto &[request, code] : {std::pair{R"({"Command":"CMD_GetNetConf","Data":5})", 0x11},
                                        std::pair{R"({"Command":"CMD_GetUrlAddr"})", 0x13}}) {
        const Parsed parsed = parse(request, device);
        EXPECT_EQ(parsed.code, code);
        EXPECT_EQ(parsed.out.outcome(), 0);
        EXPECT_NE(parsed.out.data, nullptr) << request;
        EXPECT_FALSE(parsed.out.restart) << request;
        EXPECT_TRUE(parsed.taken.empty());
    }
}

// The table as data ---------------------------------------------------------------------

// {"Command": name}, without "Data".
std::string requestNaming(const char *name)
{
    // Commands that need "Data" fail on such a request but still return their own code, which is
    // enough for the tests of the rows.
    return std::string(R"({"Command":")") + name + R"("})";
}

// The rows in the order names are compared, each with the code the parser has
// always handed back for it; the public view finds each row by either.
TEST(CommandRows, EachNameRunsItsOwnRowUnderItsCode)
{
    const std::pair<const char *, int> expected[] = {
        {"CMD_SetReaderInfo", 0x90},   {"CMD_GetReaderInfo", 0x91},     {"CMD_CtrBuzzer", 0x92},
        {"CMD_CtrRelay", 0x93},        {"CMD_CtrLight", 0x94},          {"CMD_CtrDevice", 0x97},
        {"CMD_SetNetConf", 0x10},      {"CMD_GetNetConf", 0x11},        {"CMD_SetUrlAddr", 0x12},
        {"CMD_GetUrlAddr", 0x13},      {"CMD_GetStatus", 0x14},         {"CMD_GetEvents", 0x15},
        {"CMD_GetOfflineCache", 0x16}, {"CMD_ClearOfflineCache", 0x17},
    };
    // An ASSERT, because the loop below passes indexes up to the expected count to commandAt.
    ASSERT_EQ(management::commandCount(), std::size(expected));
    DeviceFiles device;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const management::CommandInfo &row = management::commandAt(i);
        SCOPED_TRACE(expected[i].first);
        EXPECT_STREQ(row.name, expected[i].first);
        EXPECT_EQ(row.code, expected[i].second);
        // Compares addresses, not contents: both lookups must lead to the same row object that
        // commandAt gives.
        EXPECT_EQ(management::findCommand(row.name), &row);
        EXPECT_EQ(management::findCommandByCode(row.code), &row);
        const Parsed parsed = parse(requestNaming(row.name), device);
        EXPECT_EQ(parsed.code, row.code);
    }
    // A name without a row and the code 0 both give null. 0 has to stay free, as the parser
    // returns it when no command is recognised.
    EXPECT_EQ(management::findCommand("CMD_SearchReader"), nullptr);
    EXPECT_EQ(management::findCommandByCode(0), nullptr);
}

// Two rows never share a code, and a command the reader carries out posts
// its own code, which is a reader opcode.
TEST(CommandRows, CodesAreByteSizedDistinctAndPostedAsTheyAre)
{
    std::set<int> codes;
    for (size_t i = 0; i < management::commandCount(); ++i) {
        const management::CommandInfo &row = management::commandAt(i);
        SCOPED_TRACE(row.name);
        // Above 0 because 0 means "no command", and below 0x100 so that the code fits in one byte.
        EXPECT_GT(row.code, 0);
        EXPECT_LT(row.code, 0x100);
        // insert reports false in second when the code is already in the set, which is how a
        // shared code is found.
        EXPECT_TRUE(codes.insert(row.code).second);
        DeviceFiles device;
        const Parsed parsed = parse(requestNaming(row.name), device);
        // Requests without "Data" post nothing for CMD_SetReaderInfo and CMD_CtrDevice, so those
        // two pass by here; the command table above checks their posted codes with full arguments.
        if (!parsed.taken.empty()) {
            EXPECT_EQ(parsed.taken[0].code, row.code);
            EXPECT_TRUE(state::isReaderCommand(row.code));
        }
    }
}

// What a row says of its reply is what its handler hands back.
TEST(CommandRows, TheReplyIsOfTheRowsKind)
{
    // Complete requests, because the reply's kind can be compared just when the command succeeds;
    // a failed one would stop at the check for response 1.
    const char *const requests[] = {
        kInfo,
        R"({"Command":"CMD_GetReaderInfo"})",
        R"({"Command":"CMD_CtrLight"})",
        R"({"Command":"CMD_CtrDevice","Data":{"Light":1,"Buzzer":1,"Relay":1}})",
        R"({"Command":"CMD_SetNetConf","Data":{"IP":"","Mask":"","Gateway":"","DNS":"","MAC":""}})",
        R"({"Command":"CMD_GetNetConf"})",
        R"({"Command":"CMD_SetUrlAddr","Data":"https://gate.example/x"})",
        R"({"Command":"CMD_GetUrlAddr"})",
    };
    for (const char *request : requests) {
        SCOPED_TRACE(request);
        DeviceFiles device;
        // Not const, unlike in the other tests, because the reply is moved out of it below.
        Parsed parsed = parse(request, device);
        const management::CommandInfo *row = management::findCommandByCode(parsed.code);
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(parsed.out.response, 1);
        // Data is present exactly when the row's kind is something other than Plain.
        EXPECT_EQ(parsed.out.data != nullptr, row->reply != management::ReplyKind::Plain);
        EXPECT_EQ(parsed.out.restart, row->restarts);
        // Noted before the next line moves the reply away, after which the pointer no longer
        // tells.
        const bool hasData = parsed.out.data != nullptr;
        const management::JsonText text = management::replyText(parsed.code, std::move(parsed.out));
        ASSERT_NE(text, nullptr);
        // The text must have a "Data" member exactly when the reply had data, so a plain reply
        // leaves the member out instead of sending it empty.
        EXPECT_EQ(std::string(text.get()).find("\"Data\"") != std::string::npos, hasData);
    }
}

}  // namespace
