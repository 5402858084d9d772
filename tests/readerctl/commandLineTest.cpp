// readerctl's command line and how it shows replies: each subcommand's
// request as the reader gets it, the arguments it refuses, and the readable
// and JSON forms of each kind of reply with the exit status they give.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "readerctl.h"

using namespace readerctl;

namespace {

// The request text as cJSON reads it back, printed without spaces, so that
// a case names the request in one line.
std::string canonical(const std::string &text)
{
    // cJSON_Parse gives null for text that is no JSON. The text itself then goes into the result,
    // so that a failed comparison shows what was there instead of JSON.
    const management::JsonPtr parsed(cJSON_Parse(text.c_str()));
    if (!parsed)
        return "(no JSON: " + text + ")";
    // Printing from the parsed tree drops the tabs and newlines of the source but keeps the order
    // of the members, so {"a":1,"b":2} and {"b":2,"a":1} stay different texts.
    const management::JsonText printed(cJSON_PrintUnformatted(parsed.get()));
    return printed.get();
}

// A command line without the program's name, and the request and port that parsing it must give.
struct RequestCase {
    std::vector<std::string> args;
    const char *request;  // as sent
    uint16_t port;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// RequestCase. With it a failed case shows its command line.
void PrintTo(const RequestCase &row, std::ostream *os)
{
    for (const std::string &arg : row.args)
        *os << arg << " ";
}

// The port column covers three ways to get one: 8001 when none is given, 9001 from --port, and
// 8000 for `set net` with --udp. The first rows also put --host after the subcommand, join it with
// `=`, and place it in front.
const RequestCase kRequests[] = {
    {{"get", "reader", "--host", "10.0.0.1"}, R"({"Command":"CMD_GetReaderInfo"})", 8001},
    {{"get", "net", "--host=10.0.0.1", "--port", "9001"}, R"({"Command":"CMD_GetNetConf"})", 9001},
    {{"--host", "10.0.0.1", "get", "url"}, R"({"Command":"CMD_GetUrlAddr"})", 8001},
    {{"set", "url", "https://gate.example/ws?a='b'\"c\"", "--host", "10.0.0.1"},
     R"({"Command":"CMD_SetUrlAddr","Data":"https://gate.example/ws?a='b'\"c\""})",
     8001},
    // The switches take no value; the request carries the 1 it always did.
    {{"light", "--host", "10.0.0.1"}, R"({"Command":"CMD_CtrLight","Data":1})", 8001},
    {{"buzzer", "--host", "10.0.0.1"}, R"({"Command":"CMD_CtrBuzzer","Data":1})", 8001},
    {{"relay", "--host", "10.0.0.1"}, R"({"Command":"CMD_CtrRelay","Data":1})", 8001},
    {{"device", "--light", "3", "--buzzer", "0", "--relay", "1", "--host", "10.0.0.1"},
     R"({"Command":"CMD_CtrDevice","Data":{"Light":3,"Buzzer":0,"Relay":1}})",
     8001},
    // Values not given are sent empty: the reader keeps them.
    {{"set", "net", "--host", "10.0.0.1", "--ip", "10.0.0.9", "--dns", "10.0.0.53"},
     R"({"Command":"CMD_SetNetConf","Data":{"IP":"10.0.0.9","Mask":"","Gateway":"",)"
     R"("DNS":"10.0.0.53","MAC":""}})",
     8001},
    {{"set", "net", "--udp", "--old-ip", "10.0.0.1", "--mac", "02:00:00:00:00:09"},
     R"({"Command":"CMD_SetNetConf","Data":{"IP":"","Mask":"","Gateway":"","DNS":"",)"
     R"("MAC":"02:00:00:00:00:09","OldIP":"10.0.0.1"}})",
     8000},
    {{"raw", R"({"Command":"CMD_Other","Data":[1]})", "--host", "10.0.0.1"},
     R"({"Command":"CMD_Other","Data":[1]})",
     8001},
};

// The fixture holds nothing; it only ties the TEST_P below to the table it is instantiated with.
class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, AreTheProtocolsOwn)
{
    // Made anew for each row, so no value can be left over from the row before.
    Invocation call;
    std::string error;
    // ASSERT ends the case here, because the request and port of a line that was refused would say
    // nothing.
    ASSERT_EQ(parseArguments(GetParam().args, &call, &error), kExitOk) << error;
    // Both sides go through canonical(), so spacing in either text is ignored, while names, value
    // types and member order still count: a "Light" sent as "3" would not equal 3.
    EXPECT_EQ(canonical(call.request), canonical(GetParam().request));
    EXPECT_EQ(call.port, GetParam().port);
}

// Without this line the rows above would not run. A failing row is reported by its index in the
// table, starting at 0.
INSTANTIATE_TEST_SUITE_P(Subcommands, Requests, ::testing::ValuesIn(kRequests));

// One subcommand for each command of the server's table, shown by the
// kind of reply the table gives it: a command added to the table without a
// subcommand, or shown as another kind, fails here.
TEST(CommandLine, EveryCommandOfTheServerIsASubcommandOfItsKind)
{
    // The lines leave out --host, which the loop adds to each. `set reader` and `device` are given
    // all their values, so that parsing alone leaves a request whose Command can be looked up.
    const std::vector<std::vector<std::string>> lines = {
        {"get", "reader"},
        {"get", "net"},
        {"get", "url"},
        {"set", "reader", "--dev-addr", "1", "--t-relay", "1", "--t-light", "1", "--t-buzzer", "1",
         "--status", "1"},
        {"set", "net", "--ip", "10.0.0.9"},
        {"set", "url", "https://gate/ws"},
        {"light"},
        {"buzzer"},
        {"relay"},
        {"device", "--light", "1", "--buzzer", "1", "--relay", "1"},
        {"status"},
        {"events", "--after", "5"},
        {"offline", "status"},
        {"offline", "clear"},
    };
    // Collects the names as the server's table spells them, not as the requests do. A set, because
    // the order of the lines above need not be that of the table.
    std::set<std::string> covered;
    // Each line is taken as a copy, since the host is appended to it and the list is const.
    for (std::vector<std::string> args : lines) {
        args.insert(args.end(), {"--host", "10.0.0.1"});
        Invocation call;
        std::string error;
        ASSERT_EQ(parseArguments(args, &call, &error), kExitOk) << args[0] << ": " << error;
        // The tree has to live as long as `command`, which points into it.
        const management::JsonPtr request(cJSON_Parse(call.request.c_str()));
        // A request that is no JSON gives null here, and cJSON_IsString is false for null, so the
        // check below catches that as well as a missing or non-text Command.
        const cJSON *command = cJSON_GetObjectItemCaseSensitive(request.get(), "Command");
        ASSERT_TRUE(cJSON_IsString(command)) << call.request;
        // The lookup joins the two sides: what the command line set in `call` is compared with the
        // row the server keeps for the same command name.
        const management::CommandInfo *row = management::findCommand(command->valuestring);
        ASSERT_NE(row, nullptr) << command->valuestring;
        EXPECT_EQ(call.reply, row->reply) << row->name;
        // Whether a command restarts the reader is also held on both sides, so a change in the
        // table alone shows up here.
        EXPECT_EQ(call.restarts, row->restarts) << row->name;
        // A raw call would bypass the display by kind, so no regular subcommand may be marked as
        // one.
        EXPECT_FALSE(call.raw) << row->name;
        covered.insert(row->name);
    }
    // The second set is read from the table by index, from 0 to commandCount() - 1.
    std::set<std::string> table;
    for (size_t i = 0; i < management::commandCount(); ++i)
        table.insert(management::commandAt(i).name);
    // Equality works in both directions: a table row that no line reached makes `table` the larger
    // set, and the comparison prints both.
    EXPECT_EQ(covered, table);
}

// Gives two of the five values and checks that the other slots can be told apart from given ones,
// then checks the request built from a full set.
TEST(CommandLine, SetReaderKeepsWhatIsNotGiven)
{
    Invocation call;
    std::string error;
    ASSERT_EQ(parseArguments(
                  {"set", "reader", "--host", "10.0.0.1", "--dev-addr", "-12", "--t-light", "4"},
                  &call, &error),
              kExitOk)
        << error;
    // The slots of readerInfo follow the order devAddr, tRelay, tLight, tBuzzer, Status. An option
    // not given leaves its slot without a value, which differs from a 0 that was given.
    EXPECT_TRUE(call.setReaderInfo);
    EXPECT_EQ(call.readerInfo[0], -12);
    EXPECT_FALSE(call.readerInfo[1].has_value());
    EXPECT_EQ(call.readerInfo[2], 4);
    // The request takes five plain numbers, so the gaps must be filled before it is built. Here
    // -12 and 4 are the values from the line above, while 3, 1 and 0 take the place of those not
    // given.
    EXPECT_EQ(canonical(setReaderInfoRequest({-12, 3, 4, 1, 0})),
              canonical(R"({"Command":"CMD_SetReaderInfo","Data":{"devAddr":-12,"tRelay":3,)"
                        R"("tLight":4,"tBuzzer":1,"Status":0}})"));
}

TEST(CommandLine, TimesAndBoardValuesAreTaken)
{
    // One Invocation goes through three parses without being reset, so the action checked at the
    // end has to come from the last line and not be left from `discover`.
    Invocation call;
    std::string error;
    ASSERT_EQ(parseArguments({"discover", "--wait", "2.5", "--interface", "veth1", "--json"}, &call,
                             &error),
              kExitOk);
    EXPECT_EQ(call.action, Action::Discover);
    // The fraction must survive parsing; a wait read as a whole number would give 2.
    EXPECT_DOUBLE_EQ(call.waitSeconds, 2.5);
    EXPECT_EQ(call.interface, "veth1");
    EXPECT_TRUE(call.json);

    ASSERT_EQ(parseArguments({"set", "net", "--host", "10.0.0.1", "--ip", "10.0.0.9", "--wait-back",
                              "30", "--timeout", "0.5"},
                             &call, &error),
              kExitOk);
    EXPECT_TRUE(call.restarts);
    // The address from --ip is also kept outside the request, next to the flag for the restart and
    // the time to wait for the reader to come back.
    EXPECT_EQ(call.newAddress, "10.0.0.9");
    EXPECT_DOUBLE_EQ(call.waitBackSeconds, 30);
    EXPECT_DOUBLE_EQ(call.timeoutSeconds, 0.5);

    ASSERT_EQ(parseArguments({"provision", "--root", "/img", "--dev-addr", "7", "--gateway",
                              "10.0.0.254", "--url", "https://g/ws", "--force"},
                             &call, &error),
              kExitOk);
    EXPECT_EQ(call.action, Action::Provision);
    EXPECT_EQ(call.root, "/img");
    EXPECT_EQ(call.board.devAddr, 7);
    EXPECT_EQ(call.board.url, "https://g/ws");
    // Index 2 of `net` is the gateway given on the line. Index 0 was not given, so it shows the
    // default that a board value falls back on.
    EXPECT_EQ(call.board.net[2], "10.0.0.254");
    EXPECT_EQ(call.board.net[0], "192.168.1.100");
    EXPECT_TRUE(call.force);
}

// A command line that must be refused while parsing, before any request could be sent.
struct UsageCase {
    std::vector<std::string> args;
    const char *says;  // part of the message
};

// The first row of the table has no arguments, so for it this prints nothing; the index in the
// case's name still tells which row it is.
void PrintTo(const UsageCase &row, std::ostream *os)
{
    for (const std::string &arg : row.args)
        *os << arg << " ";
}

// Several rows sit just past a limit: 2147483648 is one more than a signed 32-bit number can hold,
// and 256 is one more than the 255 that kRefusals lets pass for --t-relay. Others test the form:
// 12abc starts as a number but does not end as one, and a switch such as --json or --follow is
// given a value.
const UsageCase kUsage[] = {
    {{}, "no command"},
    {{"frobnicate"}, "unknown command"},
    {{"get", "reader"}, "needs --host"},
    {{"get", "time", "--host", "10.0.0.1"}, "reader, net or url"},
    {{"get", "reader", "--host", "10.0.0.1", "extra"}, "does not take `extra`"},
    {{"get", "url", "--host", "10.0.0.1", "--dev-addr", "1"}, "--dev-addr is no option"},
    {{"get", "url", "--host"}, "--host needs a value"},
    {{"get", "url", "--host", "a", "--host", "b"}, "given twice"},
    {{"get", "url", "--host", "10.0.0.1", "--port", "70000"}, "--port must be"},
    {{"get", "url", "--host", "10.0.0.1", "--timeout", "soon"}, "seconds"},
    {{"set", "reader", "--host", "10.0.0.1"}, "needs --dev-addr"},
    {{"set", "reader", "--host", "10.0.0.1", "--dev-addr", "2147483648"}, "--dev-addr must be"},
    {{"set", "reader", "--host", "10.0.0.1", "--dev-addr", "1", "--t-relay", "256"},
     "--t-relay must be"},
    {{"set", "reader", "--host", "10.0.0.1", "--dev-addr", "12abc"}, "--dev-addr must be"},
    {{"set", "net", "--host", "10.0.0.1"}, "needs --ip"},
    {{"set", "net", "--udp", "--ip", "10.0.0.9"}, "needs --old-ip"},
    {{"set", "net", "--udp", "--old-ip", "10.0.0.1", "--wait-back", "5"}, "--wait-back is no"},
    {{"set", "url", "--host", "10.0.0.1"}, "needs 1 more"},
    // A value would be ignored by the daemon: `relay 0` opens the door.
    {{"relay", "0", "--host", "10.0.0.1"},
     "relay takes no value: it opens the relay for the reader's relay time"},
    {{"light", "1", "--host", "10.0.0.1"}, "light takes no value: it switches the light on"},
    {{"buzzer", "--host", "10.0.0.1", "off"}, "buzzer takes no value: it sounds the buzzer"},
    {{"relay", "on"}, "relay takes no value"},
    {{"device", "--light", "1", "--buzzer", "0", "--host", "10.0.0.1"}, "needs --relay"},
    {{"raw", "CMD_GetNetConf", "--host", "10.0.0.1"}, "one JSON object"},
    {{"discover", "--json=yes"}, "takes no value"},
    {{"events", "--host", "10.0.0.1", "--follow=yes"}, "--follow takes no value"},
    {{"status", "--host", "10.0.0.1", "--follow"}, "--follow is no option"},
    {{"provision"}, "needs --root"},
    {{"check", "--root", "/img", "--force"}, "--force is no option"},
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Both the status and the reason are checked, since a line refused for another mistake than the
// one meant would give the same status.
TEST_P(Usage, IsRefusedWithItsReason)
{
    Invocation call;
    std::string error;
    EXPECT_EQ(parseArguments(GetParam().args, &call, &error), kExitUsage);
    // Only a part of the message is looked for, so its wording around that part may change. On
    // failure the whole message is shown.
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Arguments, Usage, ::testing::ValuesIn(kUsage));

TEST(CommandLine, VersionAnywhereOnTheLine)
{
    // The second line has no --host, for which `get reader` is refused in kUsage. --version
    // therefore has to win over the checks of the subcommand it stands with.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--version"}, {"get", "reader", "--version"}}) {
        Invocation call;
        std::string error;
        ASSERT_EQ(parseArguments(args, &call, &error), kExitOk) << error;
        EXPECT_EQ(call.action, Action::Version);
    }
}

// A change with a value the daemon's rules refuse is parsed, but carries its
// refusal, naming the option, the value and the rule; nothing is sent then.
struct RefusalCase {
    // Written without --host, which the test appends to each row.
    std::vector<std::string> args;
    const char *says;  // nullptr: the values pass
};

void PrintTo(const RefusalCase &row, std::ostream *os)
{
    for (const std::string &arg : row.args)
        *os << arg << " ";
}

const RefusalCase kRefusals[] = {
    {{"set", "url", "ftp://gate.test/ws"}, "the URL `ftp://gate.test/ws` is not an http://"},
    {{"set", "url", "https:///ws"}, "is not an http://"},
    {{"set", "url", "https://gate.test/a b"}, "is not an http://"},
    {{"set", "url", "https://gate.test/\x1b[2J"}, "`https://gate.test/\\x1b[2J` holds a control"},
    {{"set", "url", "http://user:pw@gate.test/ws"}, "password the daemon would send in clear"},
    {{"set", "url", "https://gate.test/" + std::string(300, 'p')}, "318 bytes long; at most 255"},
    {{"set", "url", "HTTPS://user:pw@gate.test:8443/ws"}, nullptr},
    {{"set", "net", "--ip", "10.0.0.010"}, "--ip `10.0.0.010`: its value is not a dotted IPv4"},
    {{"set", "net", "--ip", "10.0.0.9", "--mask", "255.255.255.256"}, "--mask `255.255.255.256`"},
    {{"set", "net", "--ip", "10.0.0.9", "--gateway", " 10.0.0.1"}, "--gateway ` 10.0.0.1`"},
    {{"set", "net", "--ip", "10.0.0.9", "--dns", "10.0.0.1/24"}, "--dns `10.0.0.1/24`"},
    {{"set", "net", "--ip", "10.0.0.9", "--mac", "02-00-00-00-00-01"},
     "--mac `02-00-00-00-00-01`: its value is not six hex pairs"},
    {{"set", "net", "--ip", "10.0.0.9", "--mac", "0A:bc:00:00:00:01", "--dns", ""}, nullptr},
    {{"set", "net", "--udp", "--old-ip", "10.0.0.1", "--ip", "1.2.3"}, "--ip `1.2.3`"},
    {{"set", "net", "--udp", "--old-ip", "10.0.0.1", "--mac", "02:00:00:00:00:1"}, "--mac"},
    {{"set", "reader", "--dev-addr", "-5", "--t-relay", "255", "--t-light", "0", "--t-buzzer", "1",
      "--status", "9"},
     nullptr},
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// These lines parse with kExitOk even when a value breaks a rule, so the exit status cannot tell
// the two apart; call.refusal does, and is empty when the values pass.
TEST_P(Refusals, NameTheValueAndTheRuleBeforeSending)
{
    // GetParam() gives a const row, so the arguments are copied before the host is added.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--host", "10.0.0.1"});
    Invocation call;
    std::string error;
    ASSERT_EQ(parseArguments(args, &call, &error), kExitOk) << error;
    // Set for rows that pass and for rows that are refused: it says that the rules were applied,
    // not how that ended.
    EXPECT_TRUE(call.valuesChecked);
    if (GetParam().says == nullptr) {
        EXPECT_EQ(call.refusal, "");
        // Rows that pass must stop here, since `says` is null for them and a search for a null
        // text is undefined.
        return;
    }
    EXPECT_NE(call.refusal.find(GetParam().says), std::string::npos) << call.refusal;
    // Each refusal must also tell the user that the reader was left as it was.
    EXPECT_NE(call.refusal.find("nothing sent"), std::string::npos) << call.refusal;
}

INSTANTIATE_TEST_SUITE_P(Values, Refusals, ::testing::ValuesIn(kRefusals));

// Checks that --help parses without a subcommand, for which an empty line is refused, and that the
// text mentions each word listed here.
TEST(CommandLine, HelpNamesEverySubcommand)
{
    Invocation call;
    std::string error;
    ASSERT_EQ(parseArguments({"--help"}, &call, &error), kExitOk);
    EXPECT_EQ(call.action, Action::Help);
    // The list is kept by hand, so a new subcommand or option is only checked once its word is
    // added.
    for (const char *word : {"discover", "get reader", "set reader", "set net", "--udp", "set url",
                             "light", "buzzer", "relay", "device", "raw", "provision", "check",
                             "--wait-back", "--json", "--version", "address conflict"})
        EXPECT_NE(std::string(helpText()).find(word), std::string::npos) << word;
}

// Replies -----------------------------------------------------------------------------

// The daemon's reply texts, as it prints them.
constexpr char kPlainOne[] = "{\n\t\"response\":\t1\n}";
// The answer of a reader that did not do what was asked. It has no Data, so it must be recognised
// before a kind that needs Data looks for it.
constexpr char kPlainZero[] = "{\n\t\"response\":\t0\n}";
// The five values all differ, so two members swapped in the display or in readerInfoValues() would
// show.
constexpr char kReaderInfo[] =
    "{\n\t\"response\":\t1,\n\t\"Data\":\t{\n\t\t\"devAddr\":\t7,\n\t\t\"tRelay\":\t3,\n"
    "\t\t\"tLight\":\t2,\n\t\t\"tBuzzer\":\t1,\n\t\t\"Status\":\t0\n\t}\n}";
constexpr char kNetConf[] =
    "{\n\t\"response\":\t1,\n\t\"Data\":\t{\n\t\t\"IP\":\t\"10.0.0.1\",\n\t\t\"Mask\":\t"
    "\"255.255.255.0\",\n\t\t\"Gateway\":\t\"10.0.0.254\",\n\t\t\"DNS\":\t\"10.0.0.53\",\n"
    "\t\t\"MAC\":\t\"02:00:00:00:00:01\"\n\t}\n}";
constexpr char kUrl[] = "{\n\t\"response\":\t1,\n\t\"Data\":\t\"https://gate/ws\"\n}";

// A reply text with the kind it is to be read as, and the status and output it must give. `name`
// becomes part of the test's name, so it may hold only letters, digits and underscores and must
// not occur twice.
struct ReplyCase {
    const char *name;
    management::ReplyKind kind;
    const char *successText;
    std::string reply;
    int status;
    const char *out;  // readable form; nullptr: nothing on standard output
};

void PrintTo(const ReplyCase &row, std::ostream *os)
{
    *os << row.name;
}

// The rows go from replies shown in full, through a reply 0, to malformed ones. CutShort keeps the
// first 30 bytes of kReaderInfo, which end just inside the opening brace of Data. The later rows
// are sound JSON that breaks the expected shape: a response other than 0 or 1, a 1 sent as text, a
// member missing, a fraction, or a value of the wrong type.
const ReplyCase kReplies[] = {
    {"ReaderInfo", management::ReplyKind::ReaderInfo, "", kReaderInfo, kExitOk,
     "devAddr: 7\ntRelay: 3\ntLight: 2\ntBuzzer: 1\nStatus: 0\n"},
    {"NetConf", management::ReplyKind::NetConf, "", kNetConf, kExitOk,
     "IP: 10.0.0.1\nMask: 255.255.255.0\nGateway: 10.0.0.254\nDNS: 10.0.0.53\n"
     "MAC: 02:00:00:00:00:01\n"},
    {"Url", management::ReplyKind::Url, "", kUrl, kExitOk, "https://gate/ws\n"},
    {"Stored", management::ReplyKind::Plain, "stored", kPlainOne, kExitOk, "stored\n"},
    {"RefusedQuery", management::ReplyKind::Url, "", kPlainZero, kExitRefused, ""},
    {"RefusedCommand", management::ReplyKind::Plain, "stored", kPlainZero, kExitRefused, ""},
    {"NotJson", management::ReplyKind::Plain, "done", "HTTP/1.0 400 Bad Request\r\n",
     kExitMalformed, nullptr},
    {"CutShort", management::ReplyKind::ReaderInfo, "", std::string(kReaderInfo, 30),
     kExitMalformed, nullptr},
    {"NotAnObject", management::ReplyKind::Plain, "done", "[1]", kExitMalformed, nullptr},
    {"NoResponse", management::ReplyKind::Plain, "done", R"({"Data":1})", kExitMalformed, nullptr},
    {"ResponseTwo", management::ReplyKind::Plain, "done", R"({"response":2})", kExitMalformed,
     nullptr},
    {"ResponseText", management::ReplyKind::Plain, "done", R"({"response":"1"})", kExitMalformed,
     nullptr},
    {"ReaderInfoWithoutData", management::ReplyKind::ReaderInfo, "", kPlainOne, kExitMalformed,
     nullptr},
    {"ReaderInfoMemberMissing", management::ReplyKind::ReaderInfo, "",
     R"({"response":1,"Data":{"devAddr":7,"tRelay":3,"tLight":2,"tBuzzer":1}})", kExitMalformed,
     nullptr},
    {"ReaderInfoFraction", management::ReplyKind::ReaderInfo, "",
     R"({"response":1,"Data":{"devAddr":7.5,"tRelay":3,"tLight":2,"tBuzzer":1,"Status":0}})",
     kExitMalformed, nullptr},
    {"NetConfNumber", management::ReplyKind::NetConf, "",
     R"({"response":1,"Data":{"IP":1,"Mask":"","Gateway":"","DNS":"","MAC":""}})", kExitMalformed,
     nullptr},
    {"UrlNotText", management::ReplyKind::Url, "", R"({"response":1,"Data":{}})", kExitMalformed,
     nullptr},
};

// The cases from the table run under the suite name Kinds/Replies, so they do not mix with the
// plain TEST(Replies, ...) cases further down.
class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, ReadableFormAndStatus)
{
    // The call is filled by hand with just the fields that rendering needs here, so a failure
    // points at renderReply() and not at the parsing.
    Invocation call;
    call.reply = GetParam().kind;
    call.successText = GetParam().successText;
    const Rendered shown = renderReply(call, GetParam().reply);
    EXPECT_EQ(shown.status, GetParam().status);
    // A null `out` and an empty one are compared alike, as an empty text: refused and malformed
    // replies both leave standard output empty.
    EXPECT_EQ(shown.out, GetParam().out != nullptr ? GetParam().out : "");
    if (shown.status == kExitRefused) {
        // The reason goes to `err`, apart from the output, so that a script reading standard
        // output gets no message mixed into it.
        EXPECT_NE(shown.err.find("replied 0"), std::string::npos) << shown.err;
    }
    if (shown.status == kExitMalformed) {
        EXPECT_NE(shown.err.find("malformed reply"), std::string::npos) << shown.err;
    }
}

// Runs the same rows with --json's flag set. The status must not depend on the form chosen, so it
// is compared with the same column.
TEST_P(Replies, JsonFormIsTheReplyItself)
{
    Invocation call;
    call.reply = GetParam().kind;
    call.successText = GetParam().successText;
    call.json = true;
    const Rendered shown = renderReply(call, GetParam().reply);
    EXPECT_EQ(shown.status, GetParam().status);
    // Malformed replies are left out because there is no JSON to compare. A reply 0 is not: it is
    // printed as JSON although its status is kExitRefused.
    if (shown.status != kExitMalformed) {
        EXPECT_EQ(canonical(shown.out), canonical(GetParam().reply));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replies, ::testing::ValuesIn(kReplies),
                         [](const auto &info) { return std::string(info.param.name); });

// A reply 0 to a change whose values passed the rules is not put down to
// them.
TEST(Replies, RefusalOfCheckedValuesSaysTheyWereNotWhy)
{
    // `reply` is left at its default; a reply 0 is refused whatever the kind.
    Invocation call;
    call.successText = "stored";
    // valuesChecked is not yet set, so this is the short message, compared whole to show that
    // nothing about the values is added.
    EXPECT_EQ(renderReply(call, kPlainZero).err, "the reader replied 0: not done");
    call.valuesChecked = true;
    const Rendered shown = renderReply(call, kPlainZero);
    EXPECT_EQ(shown.status, kExitRefused);
    EXPECT_NE(shown.err.find("the values keep the daemon's rules"), std::string::npos) << shown.err;
}

TEST(Replies, RawShowsAnyReplyAsJson)
{
    Invocation call;
    call.raw = true;
    // Data is an array here, which none of the kinds in the table above has; a raw call accepts it
    // because the reply is not matched against a kind.
    const Rendered shown = renderReply(call, R"({"response":1,"Data":[1,2]})");
    EXPECT_EQ(shown.status, kExitOk);
    EXPECT_EQ(canonical(shown.out), R"({"response":1,"Data":[1,2]})");
}

// The order of the array is the one `set reader` uses for its slots, devAddr first and Status
// last, so the values read can fill the gaps there.
TEST(Replies, ReaderValuesForSetReader)
{
    std::array<int32_t, 5> values{};
    ASSERT_TRUE(readerInfoValues(kReaderInfo, &values));
    EXPECT_EQ(values, (std::array<int32_t, 5>{7, 3, 2, 1, 0}));
    // A reply 0 carries no values and "{" is no JSON; both must give false, so that a change is
    // not built from values that were never read.
    EXPECT_FALSE(readerInfoValues(kPlainZero, &values));
    EXPECT_FALSE(readerInfoValues("{", &values));
}

TEST(Replies, ReadersFoundAsLinesOrJson)
{
    EXPECT_EQ(renderReaders({"10.0.0.2", "10.0.0.10"}, false), "10.0.0.2\n10.0.0.10\n");
    EXPECT_EQ(renderReaders({"10.0.0.2", "10.0.0.10"}, true), "[\"10.0.0.2\",\"10.0.0.10\"]\n");
    // An empty search still prints a valid JSON list, while the readable form prints nothing at
    // all.
    EXPECT_EQ(renderReaders({}, true), "[]\n");
    EXPECT_EQ(renderReaders({}, false), "");
}

// One search's answers by address and MAC: two MACs at one address is a
// conflict; the same reader heard twice is not; without MACs, two answers
// from one address are.
TEST(Discovery, AddressConflicts)
{
    const std::vector<SearchAnswer> answers = {
        {"10.0.0.5", "02:00:00:00:00:0b"},
        {"10.0.0.2", "02:00:00:00:00:02"},
        {"10.0.0.5", "02:00:00:00:00:0a"},
        {"10.0.0.2", "02:00:00:00:00:02"},
        {"10.0.0.5", "02:00:00:00:00:0b"},
        {"10.0.0.7", ""},
        {"10.0.0.7", ""},
        {"10.0.0.8", ""},
    };
    const std::vector<AddressConflict> conflicts = addressConflicts(answers);
    ASSERT_EQ(conflicts.size(), 2u);
    EXPECT_EQ(conflicts[0].address, "10.0.0.5");
    // `answers` counts each answer, the repeated one too, whereas `macs` holds each MAC once and
    // sorted: 0b was heard first but comes after 0a.
    EXPECT_EQ(conflicts[0].answers, 3u);
    EXPECT_EQ(conflicts[0].macs,
              (std::vector<std::string>{"02:00:00:00:00:0a", "02:00:00:00:00:0b"}));
    // The number of readers in the message is that of the MACs, 2, and not the 3 answers.
    EXPECT_EQ(renderConflict(conflicts[0]),
              "address conflict: 10.0.0.5 answered one search from 2 readers, MAC "
              "02:00:00:00:00:0a, 02:00:00:00:00:0b");
    EXPECT_EQ(conflicts[1].address, "10.0.0.7");
    EXPECT_EQ(conflicts[1].answers, 2u);
    EXPECT_TRUE(conflicts[1].macs.empty());
    // Without MACs the number of readers is not known, so the message gives the number of answers
    // instead.
    EXPECT_NE(renderConflict(conflicts[1]).find("10.0.0.7 gave 2 answers to one search"),
              std::string::npos);
    EXPECT_TRUE(addressConflicts({}).empty());
}

}  // namespace
