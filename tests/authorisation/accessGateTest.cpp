// The access check against the access service simulator over plain HTTP:
// the request on the wire, the reading of replies, the output lines, the
// settings, and the waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <string>
#include <vector>

#include "accessGateInternal.h"
#include "authorisation/accessGateClient.h"
#include "gateTestSupport.h"
#include "gateTransport.h"

namespace {

using gateTest::CheckRun;
using gateTest::Simulator;

// The trailing line feed is part of the card text and goes through the check unchanged: it shows
// as an extra line break in the output and as &#xA; in the request body. The two cards differ in
// length, 8 and 14 hex digits.
constexpr char kCard4[] = "0A1B2C3D\n";
constexpr char kCard7[] = "04A1B2C3D4E5F6\n";

class AccessGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // in a directory that was not made.
        ASSERT_TRUE(dir.ok());
        // No test of plain HTTP may depend on the machine's trust store.
        gateTest::installTrustStore(dir.file("no-ca.crt"), dir.path());
    }

    // reader.db with `devAddr` and `url`; the check reads it afresh each time.
    std::string settings(int32_t devAddr, const std::string &url)
    {
        // The path is the same for every call within a test, so a second call replaces the
        // settings of the first. The failure is reported with EXPECT because the ASSERT macros
        // return without a value and do not compile in a function that returns a string.
        std::string db = dir.file("reader.db");
        EXPECT_TRUE(gateTest::makeReaderDb(db, devAddr, url.c_str()));
        return db;
    }

    // Writes the settings, then runs one check against them. With `combined` set, `out` of the
    // result holds the output lines and the fault report in the order they were written; otherwise
    // the report is in `err`.
    CheckRun check(const std::string &url, const char *card = kCard4, int32_t devAddr = 7,
                   bool combined = false)
    {
        std::string db = settings(devAddr, url);
        return gateTest::runCheck(
            dir,
            [&](authorisation::GateAnswer *answer) {
                // The options carry a bare pointer into `db`, so that string has to live until
                // runCheck has returned, as this local does.
                return authorisation::accessGate(card, answer, {.readerDb = db.c_str()});
            },
            combined);
    }

    static std::string requestLines(int32_t devAddr, const char *card)
    {
        // `card` brings its own line feed and one more is added, so the text ends in an empty
        // line: for device 7 and kCard4 it is "devID:7, Passnumber:0A1B2C3D", a line break and
        // another line break.
        return "devID:" + std::to_string(devAddr) + ", Passnumber:" + card + "\n";
    }

    // Simulators and databases made in a test body are locals, so they are gone before this member
    // is destroyed.
    gateTest::TempDir dir;
};

// The body the runtime sends for one request: declaration, envelope with the
// namespace table's declarations in order, no Header, no white space or type
// attributes; the runtime ends it with CRLF after the envelope.
std::string expectedBody(const std::string &deviceId, const std::string &passnumberElement)
{
    // The Passnumber element is passed in whole, not as text, so that the same body serves for a
    // value and for the nil form, which has an attribute and no content. The final CRLF counts
    // towards the length the caller puts in Content-Length.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:ns1=\"http://readerd.invalid/accessgate/\">"
           "<SOAP-ENV:Body><ns1:GrantAccess><Device><DeviceId>" +
           deviceId + "</DeviceId><In>true</In>" + passnumberElement +
           "</Device></ns1:GrantAccess></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
}

// The list is compared as a whole, so a header that is added, missing or moved fails the test as
// much as a wrong value.
std::vector<std::string> expectedHeaders(const std::string &url, size_t bodyLength)
{
    // http://127.0.0.1:PORT/ws/AccessGate: the port is not the scheme's default.
    std::string hostPort = url.substr(7, url.find('/', 7) - 7);
    return {"Host: " + hostPort,
            "User-Agent: gSOAP/2.8",
            "Content-Type: text/xml; charset=utf-8",
            "Content-Length: " + std::to_string(bodyLength),
            "Connection: close",
            "SOAPAction: \"http://readerd.invalid/accessgate/GrantAccess\""};
}

// `card` is the raw input, while `passnumber` is the same text as it must appear between the tags,
// with its escapes already applied.
struct WireCase {
    int32_t devAddr;
    const char *card;
    const char *deviceId;
    const char *passnumber;
};

// One simulator serves all the cases, so its log grows by one request per case and the newest
// entry belongs to the case at hand.
TEST_F(AccessGateTest, SendsTheRequestExactlyAsTheMessageIsDefined)
{
    Simulator sim(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(sim.url().empty());
    // The device numbers cover zero, a negative number and both ends of the 32-bit range. In the
    // last card the carriage return has to go out as a reference, since an XML parser turns a bare
    // one into a line feed; the tab needs no escape in element text and stays as it is.
    const WireCase cases[] = {
        {7, kCard4, "7", "0A1B2C3D&#xA;"},
        {-5, kCard7, "-5", "04A1B2C3D4E5F6&#xA;"},
        {0, kCard4, "0", "0A1B2C3D&#xA;"},
        {INT32_MIN, kCard4, "-2147483648", "0A1B2C3D&#xA;"},
        {INT32_MAX, kCard4, "2147483647", "0A1B2C3D&#xA;"},
        // Markup and control characters escaped, UTF-8 bytes sent unchanged.
        {1, "A&<>\r\x7f\t\xc3\xa9\n", "1", "A&amp;&lt;&gt;&#xD;&#x7F;\t\xc3\xa9&#xA;"},
    };
    size_t n = 0;
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.deviceId);
        CheckRun run = check(sim.url(), c.card, c.devAddr);
        EXPECT_EQ(run.result, 0) << run.err;
        // rfind with position 0 can match at the very start alone, so this tests that the output
        // begins with the request line. What follows it is checked in the tests of replies.
        EXPECT_EQ(run.out.rfind(requestLines(c.devAddr, c.card), 0), 0u) << run.out;
        std::vector<gateTest::LoggedRequest> got = sim.requests();
        // The exact count also catches a request sent twice. It is fatal because back() on an
        // empty log would be undefined.
        ASSERT_EQ(got.size(), ++n);
        const gateTest::LoggedRequest &r = got.back();
        std::string body =
            expectedBody(c.deviceId, std::string("<Passnumber>") + c.passnumber + "</Passnumber>");
        EXPECT_EQ(r.requestLine, "POST /ws/AccessGate HTTP/1.1");
        EXPECT_EQ(r.headers, expectedHeaders(sim.url(), body.size()));
        EXPECT_EQ(r.body, body);
    }
}

// Drives the generated call directly, with the context set up by hand, so that a null Passnumber
// reaches the serialiser without passing through accessGate. The element must still be sent,
// marked nil, and not be left out.
TEST_F(AccessGateTest, GeneratedCallWritesANullPassnumberAsNil)
{
    Simulator sim(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(sim.url().empty());
    // Declared before the context, which is given its address further down: locals are destroyed
    // in reverse order, so the exchange outlives the context.
    authorisation::Exchange exchange;
    authorisation::SoapContextPtr context = authorisation::newSoapContext();
    ASSERT_TRUE(context);
    ASSERT_EQ(authorisation::setUpTlsClient(context.get(), sim.url().c_str(), &exchange), 0);
    // The xmlns declarations on the envelope, which the comparison below includes, come from this
    // table.
    soap_set_namespaces(context.get(), namespaces);
    authorisation::setUpExchange(context.get(), &exchange);
    _ns1__GrantAccess request;
    request.Device.DeviceId = -5;
    request.Device.In = true_;
    request.Device.Passnumber = nullptr;
    _ns1__GrantAccessResponse reply;
    EXPECT_EQ(
        soap_call___ns1__GrantAccess(context.get(), sim.url().c_str(), nullptr, &request, &reply),
        SOAP_OK);
    std::vector<gateTest::LoggedRequest> got = sim.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, expectedBody("-5", "<Passnumber xsi:nil=\"true\"/>"));
}

// A row gives either an answer or a fault: `answer`, `light` and `relay` describe a check that
// returns 0, and `fault` is looked at for one that returns -1. `answer` is compared in both cases,
// so a failed check must print nothing after the request line.
struct ReplyCase {
    const char *name;
    std::string scenario;  // for the simulator; "raw" takes `raw` as the body
    std::string raw;
    int result;
    std::string answer;  // the lines after the request line, when answered
    // The light code follows from the three digits at byte offsets 6 to 8 of Color: 000 gives 0,
    // 001 gives 1, 010 gives 2, 100 gives 3, 101 gives 4 and 111 gives 5. "Color:10" has eight
    // bytes, too few for three digits, and gives 0.
    uint8_t light = 0;
    uint8_t relay = 0;
    std::string fault = "";  // a text the fault report must hold, when failed
};

// Declares the SOAP-ENV and ns1 prefixes and no others, so a body that uses xsi or a foreign
// prefix has to declare it itself, as the nil and foreign-prefix rows do.
std::string envelope(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"http://readerd.invalid/accessgate/\"><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// `relay` is the word the check prints, not the text in the reply: replies with "1" or " true "
// are both printed as "true". Color is printed as it was received.
std::string answered(const char *relay, const std::string &color)
{
    return std::string("GrantAccess successful\nOpenRelay: ") + relay + "\nColor: " + color + "\n";
}

// Runs one check per row, each against a simulator of its own, because the scenario is fixed when
// the simulator starts.
TEST_F(AccessGateTest, ReadsRepliesAsTheMessageIsDefined)
{
    // The rows draw a line between a missing part and a wrong one. Without OpenRelay or
    // AccessGranted the check still succeeds and the relay stays closed, and without Color the
    // light is 0 while the relay follows OpenRelay. An OpenRelay that is present but no boolean,
    // such as "yes" or "2", fails the whole check. The namespace is checked on the response
    // element but not on its children. In the row with two references, each becomes two bytes of
    // UTF-8, so 4 + 2 bytes come before the digits and the offset of 6 still holds.
    const ReplyCase cases[] = {
        {"granted", "grant 101", "", 0, answered("true", "Color:101"), 4, 1},
        {"refused", "refuse 000", "", 0, answered("false", "Color:000"), 0, 0},
        {"children with the ns1 prefix", "prefixed 111", "", 0, answered("true", "Color:111"), 5,
         1},
        {"Color before OpenRelay", "color-first 010", "", 0, answered("true", "Color:010"), 2, 1},
        {"unknown element first, skipped with its content", "unknown-first 100", "", 0,
         answered("true", "Color:100"), 3, 1},
        {"OpenRelay 1", "relay 1", "", 0, answered("true", "Color:001"), 1, 1},
        {"OpenRelay with spaces around true", "relay ' true '", "", 0,
         answered("true", "Color:001"), 1, 1},
        {"OpenRelay 0", "relay 0", "", 0, answered("false", "Color:001"), 1, 0},
        {"OpenRelay yes", "relay yes", "", -1, "", 0, 0, "OpenRelay"},
        {"OpenRelay 2", "relay 2", "", -1, "", 0, 0, "OpenRelay"},
        {"empty GrantAccessResponse", "empty-response", "", 0, answered("false", ""), 0, 0},
        {"SOAP 1.2 envelope", "soap12 101", "", 0, answered("true", "Color:101"), 4, 1},
        {"no Color", "grant -", "", 0, answered("true", ""), 0, 1},
        {"empty Color", "grant ''", "", 0, answered("true", ""), 0, 1},
        {"Color shorter than nine bytes", "grant Color:10", "", 0, answered("true", "Color:10"), 0,
         1},
        {"SOAP 1.1 fault", "fault11 SOAP-ENV:Server 'Card store offline'", "", -1, "", 0, 0,
         "SOAP-ENV:Server [no subcode]\n\"Card store offline\"\nDetail: <reason>accesssim "
         "fault11</reason>"},
        {"SOAP 1.2 fault", "fault12 SOAP-ENV:Receiver 'Busy now'", "", -1, "", 0, 0,
         "SOAP 1.2 fault SOAP-ENV:Receiver [ns1:Unavailable]\n\"Busy now\"\nDetail: "
         "<reason>accesssim fault12</reason>"},
        {"response in another namespace", "foreign-ns", "", -1, "", 0, 0, "namespace"},
        {"cut-off envelope", "malformed", "", -1, "", 0, 0, "SOAP"},
        {"HTTP error without a fault", "http 503", "", -1, "", 0, 0, "503"},
        {"HTTP 404", "http 404", "", -1, "", 0, 0, "404"},
        {"response without an envelope", "raw",
         "<?xml version=\"1.0\"?>\n<ns1:GrantAccessResponse "
         "xmlns:ns1=\"http://readerd.invalid/accessgate/\">"
         "<AccessGranted><OpenRelay>true</OpenRelay><Color>Color:101</Color></AccessGranted>"
         "</ns1:GrantAccessResponse>",
         -1, "", 0, 0, "SOAP"},
        {"envelope in another namespace", "raw",
         "<x:Envelope xmlns:x=\"urn:other\"><x:Body><ns1:GrantAccessResponse "
         "xmlns:ns1=\"http://readerd.invalid/accessgate/\"><AccessGranted><OpenRelay>true</"
         "OpenRelay>"
         "</AccessGranted></ns1:GrantAccessResponse></x:Body></x:Envelope>",
         -1, "", 0, 0, "SOAP"},
        {"response unqualified", "raw",
         envelope("<GrantAccessResponse><AccessGranted><OpenRelay>true</"
                  "OpenRelay><Color>Color:101</Color>"
                  "</AccessGranted></GrantAccessResponse>"),
         -1, "", 0, 0, "namespace"},
        {"service namespace as the default namespace", "raw",
         envelope(
             "<GrantAccessResponse xmlns=\"http://readerd.invalid/accessgate/\"><AccessGranted>"
             "<OpenRelay>true</OpenRelay><Color>Color:111</Color></AccessGranted></"
             "GrantAccessResponse>"),
         0, answered("true", "Color:111"), 5, 1},
        {"children in a foreign namespace prefix", "raw",
         envelope("<ns1:GrantAccessResponse><q:AccessGranted "
                  "xmlns:q=\"urn:q\"><q:OpenRelay>1</q:OpenRelay>"
                  "<q:Color>Color:100</q:Color></q:AccessGranted></ns1:GrantAccessResponse>"),
         0, answered("true", "Color:100"), 3, 1},
        {"no AccessGranted", "raw",
         envelope("<ns1:GrantAccessResponse><Other>1</Other></ns1:GrantAccessResponse>"), 0,
         answered("false", ""), 0, 0},
        {"AccessGranted nil", "raw",
         envelope("<ns1:GrantAccessResponse><AccessGranted "
                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xsi:nil=\"true\"/></ns1:GrantAccessResponse>"),
         0, answered("false", ""), 0, 0},
        {"repeated OpenRelay, the first taken", "raw",
         envelope("<ns1:GrantAccessResponse><AccessGranted><OpenRelay>true</"
                  "OpenRelay><OpenRelay>false</OpenRelay>"
                  "<Color>Color:001</Color></AccessGranted></ns1:GrantAccessResponse>"),
         0, answered("true", "Color:001"), 1, 1},
        {"Color beyond U+007F as references, stored as UTF-8", "raw",
         envelope("<ns1:GrantAccessResponse><AccessGranted><OpenRelay>true</OpenRelay>"
                  "<Color>&#xE9;&#233;xx101</Color></AccessGranted></ns1:GrantAccessResponse>"),
         0, answered("true", "\xc3\xa9\xc3\xa9xx101"), 4, 1},
        // Read as a plain tree: ids are attributes nothing reads, and an
        // href refers to nothing, so an OpenRelay that is only an href is
        // an empty one, no boolean.
        {"the same id on every element, ignored", "raw",
         envelope("<ns1:GrantAccessResponse id=\"a\"><AccessGranted id=\"a\"><OpenRelay "
                  "id=\"a\">true</OpenRelay><Color id=\"a\">Color:101</Color></AccessGranted>"
                  "</ns1:GrantAccessResponse>"),
         0, answered("true", "Color:101"), 4, 1},
        {"OpenRelay an href to an empty OpenRelay", "raw",
         envelope("<ns1:GrantAccessResponse><AccessGranted><OpenRelay href=\"#nothing\"/>"
                  "<OpenRelay id=\"nothing\"/><Color>Color:101</Color></AccessGranted>"
                  "</ns1:GrantAccessResponse>"),
         -1, "", 0, 0, "empty value provided where a value is required in element 'OpenRelay'"},
        {"OpenRelay an href to a true elsewhere", "raw",
         envelope("<ns1:GrantAccessResponse><AccessGranted><OpenRelay href=\"#r\"/>"
                  "<Color>Color:101</Color></AccessGranted></ns1:GrantAccessResponse>"
                  "<Value id=\"r\">true</Value>"),
         -1, "", 0, 0, "empty value provided where a value is required in element 'OpenRelay'"},
        {"OpenRelay with a line feed and tab around 0", "raw",
         envelope("<ns1:GrantAccessResponse><AccessGranted><OpenRelay>\n\t0\n</OpenRelay>"
                  "<Color>Color:101</Color></AccessGranted></ns1:GrantAccessResponse>"),
         0, answered("false", "Color:101"), 4, 0},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string scenario = c.scenario;
        if (scenario == "raw") {
            // The file has to be complete before the simulator that is told its path starts. Each
            // raw row overwrites the same file, which is possible because the previous row's
            // simulator went out of scope with its iteration.
            gateTest::writeFile(dir.file("reply.xml"), c.raw);
            scenario = "raw " + dir.file("reply.xml");
        }
        Simulator sim(dir, {"--scenario", scenario});
        ASSERT_FALSE(sim.url().empty());
        CheckRun run = check(sim.url());
        EXPECT_EQ(run.result, c.result) << run.err;
        // Compares the whole output, so a stray line fails the row as well.
        EXPECT_EQ(run.out, requestLines(7, kCard4) + c.answer);
        if (c.result == 0) {
            EXPECT_EQ(run.err, "");
            // The other fields of the answer are compared only once it is known to be answered.
            // Being fatal, a failure here ends the test and skips the remaining rows.
            ASSERT_TRUE(run.answer.answered);
            EXPECT_EQ(run.answer.lightCode, c.light);
            EXPECT_EQ(run.answer.openRelay, c.relay == 1);
        } else {
            EXPECT_FALSE(run.answer.answered);
            // Looks for a part of the report, as most rows name just a word that must occur in it,
            // such as "503" or "namespace".
            EXPECT_NE(run.err.find(c.fault), std::string::npos) << run.err;
        }
    }
}

// Captures both kinds of output in one text, since two separate captures could not show which came
// first. If the request line were still sitting in a buffer when the fault was reported, it would
// come out after the report and the second comparison would fail.
TEST_F(AccessGateTest, WritesItsLinesInOrderBeforeTheFaultReport)
{
    Simulator granting(dir, {"--scenario", "grant LIGHT:101"});
    ASSERT_FALSE(granting.url().empty());
    CheckRun ok = check(granting.url(), kCard7, -3, true);
    EXPECT_EQ(ok.out, "devID:-3, Passnumber:04A1B2C3D4E5F6\n\n"
                      "GrantAccess successful\nOpenRelay: true\nColor: LIGHT:101\n");

    Simulator faulting(dir, {"--scenario", "fault11 SOAP-ENV:Server Down"});
    ASSERT_FALSE(faulting.url().empty());
    // Rewrites reader.db with device 7 in place of -3 and the address of the faulting simulator.
    CheckRun failed = check(faulting.url(), kCard4, 7, true);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.out, "devID:7, Passnumber:0A1B2C3D\n\n"
                          "SOAP 1.1 fault SOAP-ENV:Server [no subcode]\n\"Down\"\n"
                          "Detail: <reason>accesssim fault11</reason>\n");
}

// Both simulators stay up during both checks, so settings kept from the first check would show:
// the second request would reach the first simulator and carry device 3.
TEST_F(AccessGateTest, ReadsTheSettingsAfreshForEveryCheck)
{
    Simulator first(dir, {"--scenario", "grant 001"});
    Simulator second(dir, {"--scenario", "refuse 000"});
    ASSERT_FALSE(first.url().empty());
    ASSERT_FALSE(second.url().empty());
    std::string db = settings(3, first.url());
    CheckRun one = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
        return authorisation::accessGate(kCard4, answer, {.readerDb = db.c_str()});
    });
    // Same path, new contents. Nothing else changes between the two checks.
    ASSERT_TRUE(gateTest::makeReaderDb(db, -9, second.url().c_str()));
    CheckRun two = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
        return authorisation::accessGate(kCard4, answer, {.readerDb = db.c_str()});
    });
    EXPECT_EQ(one.result, 0);
    EXPECT_EQ(two.result, 0);
    // Exactly one request at each simulator shows that the second check left the first address
    // behind. The sizes are asserted before the logs are indexed below.
    ASSERT_EQ(first.requests().size(), 1u);
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_NE(first.requests()[0].body.find("<DeviceId>3</DeviceId>"), std::string::npos);
    EXPECT_NE(second.requests()[0].body.find("<DeviceId>-9</DeviceId>"), std::string::npos);
    EXPECT_FALSE(two.answer.openRelay);
}

// The settings count as a whole: in the NULL serverUrl case the row does hold device 7, yet the
// check must send device 0 along with the request to the built-in endpoint.
TEST_F(AccessGateTest, UsesTheBuiltinEndpointAndDeviceZeroWhenSettingsCannotBeRead)
{
    Simulator builtin(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(builtin.url().empty());
    struct DbCase {
        const char *name;
        // A function and not a finished path, so that the database is made inside the loop and a
        // failure to make it is reported under the name of its case.
        std::function<std::string()> make;
    };
    const DbCase cases[] = {
        {"no database file", [&] { return dir.file("missing.db"); }},
        {"no readerInfo table",
         [&] {
             std::string db = dir.file("empty.db");
             // The file exists but holds no table, so it fails at a later point than a file that
             // is missing.
             gateTest::writeFile(db, "");
             return db;
         }},
        {"NULL serverUrl",
         [&] {
             std::string db = dir.file("nullurl.db");
             EXPECT_TRUE(gateTest::makeReaderDb(db, 7, nullptr));
             return db;
         }},
    };
    size_t n = 0;
    for (const DbCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string db = c.make();
        CheckRun run = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            // Replaces the built-in endpoint with the simulator, which keeps the test on the local
            // machine and lets it see the request the fallback sends.
            return authorisation::accessGate(
                kCard4, answer, {.readerDb = db.c_str(), .builtinEndpoint = builtin.url().c_str()});
        });
        EXPECT_EQ(run.result, 0) << run.err;
        // The line may stand anywhere in the output here, so other output around it does not fail
        // the test.
        EXPECT_NE(run.out.find(requestLines(0, kCard4)), std::string::npos) << run.out;
        std::vector<gateTest::LoggedRequest> got = builtin.requests();
        ASSERT_EQ(got.size(), ++n);
        EXPECT_NE(got.back().body.find("<DeviceId>0</DeviceId>"), std::string::npos);
    }
}

// Pins the scheme and the path of the endpoint and the complete action. The host is left open, so
// changing it alone does not break this test.
TEST_F(AccessGateTest, BuiltinEndpointAndActionHaveTheirFixedForm)
{
    const std::string endpoint = authorisation::kBuiltinEndpoint;
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    // 14 is the length of "/ws/AccessGate", so this compares the end of the endpoint.
    EXPECT_EQ(endpoint.substr(endpoint.size() - 14), "/ws/AccessGate");
    EXPECT_STREQ(authorisation::kBuiltinSoapAction,
                 "http://readerd.invalid/accessgate/GrantAccess");
}

// The URL has to be refused after the request line is printed but before a connection is made.
TEST_F(AccessGateTest, RefusesAStoredUrlThatNamesNoHostWithoutSendingAnything)
{
    Simulator sim(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(sim.url().empty());
    const std::string hostPort = sim.url().substr(7);
    const std::string urls[] = {"",
                                "https://",
                                "http:///ws/AccessGate",
                                "https:///ws/AccessGate",
                                "ftp://" + hostPort,
                                hostPort,
                                "htps://" + hostPort};
    for (const std::string &url : urls) {
        SCOPED_TRACE("serverUrl '" + url + "'");
        CheckRun run = check(url);
        EXPECT_EQ(run.result, -1);
        // Only the request line: the request itself must not land in the log.
        EXPECT_EQ(run.out, requestLines(7, kCard4));
        EXPECT_NE(run.err.find("Service URL unusable"), std::string::npos) << run.err;
        EXPECT_FALSE(run.answer.answered);
        // The refusal needs no answer from a server, so it has no wait to sit out.
        EXPECT_LT(run.seconds, 2.0);
    }
    // Checked once after the loop, as the log covers the whole run.
    EXPECT_TRUE(sim.requests().empty());
}

// URL schemes do not depend on case. The rest of the URL is left as the simulator gave it, so the
// scheme is the single difference from a URL known to work.
TEST_F(AccessGateTest, TakesSchemesInAnyCase)
{
    Simulator sim(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(sim.url().empty());
    CheckRun run = check("HTTP://" + sim.url().substr(7));
    EXPECT_EQ(run.result, 0) << run.err;
}

// `atLeast` is the shortest time in seconds the check may take. It shows that the check really
// waited and did not fail at once for another reason.
struct WaitCase {
    const char *scenario;
    int result;
    double atLeast;
};

TEST_F(AccessGateTest, EachWaitForTheServiceLastsAtMostHalfASecond)
{
    // 0.45 leaves a little room below the half second for timer inaccuracy. A reply after 1.5 s
    // comes too late and must fail, while one after 0.1 s must still be read. When the peer ends
    // the connection the failure may come at once, so those rows have no lower bound.
    const WaitCase cases[] = {
        {"silent", -1, 0.45}, {"delay 1.5", -1, 0.45}, {"delay 0.1", 0, 0.05},
        {"hangup", -1, 0},    {"close", -1, 0},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.scenario);
        Simulator sim(dir, {"--scenario", c.scenario});
        ASSERT_FALSE(sim.url().empty());
        CheckRun run = check(sim.url());
        EXPECT_EQ(run.result, c.result) << run.err;
        EXPECT_GE(run.seconds, c.atLeast);
        // Well above half a second to allow for a slow machine. For the 1.5 s delay it is
        // therefore the result of -1, not this bound, that shows the check gave up before the
        // reply.
        EXPECT_LT(run.seconds, 2.0);
        if (c.result != 0) {
            // The failure is reported in the form of a SOAP 1.1 fault even though no envelope came
            // from the service.
            EXPECT_NE(run.err.find("SOAP 1.1 fault"), std::string::npos) << run.err;
            EXPECT_FALSE(run.answer.answered);
        }
    }
}

// A listening socket on a free loopback port that never accepts.
class NeverAccepting {
public:
    // The kernel completes connections to a listening socket by itself and queues them, so a
    // client can connect here although no code accepts it, and then waits for bytes that do not
    // come. If a step fails, the port stays 0 for the test to check, since googletest's fatal
    // assertions cannot be used in a constructor.
    NeverAccepting()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in `addr` is still 0, which makes bind pick a free one; getsockname then writes
        // the chosen port back into `addr`. The order matters: the port is not known before bind.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        // The port comes back in network byte order and has to be converted before it is put into
        // a URL.
        port_ = ntohs(addr.sin_port);
    }
    ~NeverAccepting()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The object owns its descriptor. A copy would close the same number a second time, by which
    // point it might belong to another file.
    NeverAccepting(const NeverAccepting &) = delete;
    NeverAccepting &operator=(const NeverAccepting &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// With http the check is left waiting for the reply, with https already for the server's part of
// the TLS handshake. Both waits must end in a fault.
TEST_F(AccessGateTest, AServerThatNeverAcceptsFailsTheCheckWithinItsBound)
{
    // Shared by both schemes. Connections that are not accepted stay in the queue, and the backlog
    // of 8 has room for one from each check.
    NeverAccepting server;
    ASSERT_NE(server.port(), 0);
    for (const char *scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        // Using the address in place of a name leaves host lookup out of the measured time. For
        // https it does not matter that no certificate fits it, as the handshake never gets that
        // far.
        CheckRun run = check(std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) +
                             "/ws/AccessGate");
        EXPECT_EQ(run.result, -1);
        EXPECT_LT(run.seconds, 3.0);
        EXPECT_NE(run.err.find("SOAP 1.1 fault"), std::string::npos) << run.err;
    }
}

}  // namespace
