// The configuration file: a missing or shipped file is every default, a
// complete one is read whole, and each kind of mistake is one problem at its
// line and key that turns off its section's feature and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capturedOutput.h"
#include "config/config.h"
#include "tempFiles.h"

namespace {

// Each problem as "line [section] key: why; turned off".
void collect(void *context, const config::Problem &p)
{
    std::string text = std::to_string(p.line) + " [" + p.section + "] " + p.key + ": " + p.why;
    // The text is empty when a problem turns nothing off, as for an unknown section; the expected
    // strings then end after the reason.
    if (p.turnedOff[0] != '\0')
        text += std::string("; ") + p.turnedOff;
    // The cast is unchecked, so whoever passes collect must pass a pointer to a vector of strings
    // as its context.
    static_cast<std::vector<std::string> *>(context)->push_back(text);
}

// The outcome of one readConfig call: its status, the settings it left and the problems it
// reported, in the order they came.
struct Read {
    int status;
    config::Config config;
    std::vector<std::string> problems;
};

// Puts the text through a real file, since readConfig takes a path. The folder is removed again on
// return, so a test looks at the returned Read and not at the file.
Read readText(const std::string &text)
{
    testSupport::TempDir dir("configTest.");
    const std::string path = dir.file("readerd.conf");
    testSupport::writeFile(path, text);
    Read r{};
    r.status = config::readConfig(path.c_str(), &r.config, collect, &r.problems);
    return r;
}

// Covers [events] and [mqtt]; the defaults of [management] and [offline] are checked by the first
// rows of their own tables.
void expectDefaults(const config::Config &c)
{
    EXPECT_TRUE(c.events.enabled);
    EXPECT_EQ(c.events.maxEvents, 100000u);
    EXPECT_EQ(c.events.readerSilentAfterS, 10u);
    // Export is off by default because there is no host; giving one is enough to turn it on, as
    // kGoodMqtt does.
    EXPECT_FALSE(c.mqtt.enabled);
    EXPECT_STREQ(c.mqtt.host, "");
    EXPECT_EQ(c.mqtt.port, 1883);
    EXPECT_STREQ(c.mqtt.topicPrefix, "readerd");
    EXPECT_EQ(c.mqtt.keepaliveSeconds, 60u);
    EXPECT_EQ(c.mqtt.healthSeconds, 60u);
    EXPECT_EQ(c.mqtt.maxInflight, 20u);
}

// A missing file counts as success with status 0, unlike one that opens but cannot be read, which
// gives -1 in a later test. The shipped file is held to the same values, so changing one of them
// there without changing the default fails here.
TEST(ConfigFile, MissingAndShippedFilesGiveEveryDefault)
{
    for (const char *path : {"/nonexistent/readerd.conf", READERD_SHIPPED_CONFIG}) {
        SCOPED_TRACE(path);
        std::vector<std::string> problems;
        config::Config c;
        c.events.maxEvents = 7;  // what the caller held goes
        EXPECT_EQ(config::readConfig(path, &c, collect, &problems), 0);
        // The message is evaluated only when the check fails, and then the vector is not empty, so
        // front() is valid.
        EXPECT_TRUE(problems.empty()) << problems.front();
        expectDefaults(c);
    }
}

// Each number and the topic prefix differ from their defaults, so a key that was accepted but not
// stored would show up.
TEST(ConfigFile, EveryKeyIsRead)
{
    // The text also mixes the accepted forms: a comment line, a blank line, a comment after a
    // value, and a colon in place of the equals sign for health_interval.
    const Read r = readText("; a comment\n"
                            "[events]\n"
                            "max_events = 500\n"
                            "reader_silent_after = 3\n"
                            "\n"
                            "[mqtt]\n"
                            "host = broker.site.example\n"
                            "port = 8883\n"
                            "client_id = door-7\n"
                            "topic_prefix = site/doors\n"
                            "ca_file = /etc/readerd/ca.pem\n"
                            "cert_file = /etc/readerd/client.pem\n"
                            "key_file = /etc/readerd/client.key ; inline comment\n"
                            "username = door7\n"
                            "password_file = /etc/readerd/mqtt.password\n"
                            "keepalive = 30\n"
                            "health_interval: 120\n"
                            "max_inflight = 5\n");
    ASSERT_EQ(r.status, 0) << r.problems.front();
    const config::MqttSection &m = r.config.mqtt;
    EXPECT_TRUE(r.config.events.enabled);
    EXPECT_EQ(r.config.events.maxEvents, 500u);
    EXPECT_EQ(r.config.events.readerSilentAfterS, 3u);
    EXPECT_TRUE(m.enabled);
    EXPECT_STREQ(m.host, "broker.site.example");
    EXPECT_EQ(m.port, 8883);
    EXPECT_STREQ(m.clientId, "door-7");
    EXPECT_STREQ(m.topicPrefix, "site/doors");
    EXPECT_STREQ(m.caFile, "/etc/readerd/ca.pem");
    EXPECT_STREQ(m.certFile, "/etc/readerd/client.pem");
    // The inline comment and the space before it are not part of the value.
    EXPECT_STREQ(m.keyFile, "/etc/readerd/client.key");
    EXPECT_STREQ(m.username, "door7");
    EXPECT_STREQ(m.passwordFile, "/etc/readerd/mqtt.password");
    EXPECT_EQ(m.keepaliveSeconds, 30u);
    EXPECT_EQ(m.healthSeconds, 120u);
    EXPECT_EQ(m.maxInflight, 5u);
}

// One file and what must come of it. An empty problems list means that the file is good and status
// 0 is expected.
struct MistakeCase {
    const char *name;
    std::string text;
    std::vector<std::string> problems;
    bool eventsOn;
    bool mqttOn;
};

// These endings begin with the separator that collect writes, so a row can append one straight to
// its reason.
constexpr const char *kNoEvents = "; events not kept on the device";
constexpr const char *kNoExport = "; no export to the broker";
const std::string kGoodMqtt = "[mqtt]\nhost = broker\n";

class ConfigMistake : public testing::TestWithParam<MistakeCase> {};

TEST_P(ConfigMistake, IsOneProblemAtItsLineAndTurnsOffItsFeatureOnly)
{
    const MistakeCase &c = GetParam();
    const Read r = readText(c.text);
    // Any reported problem makes the status -1, even one that turns no feature off, such as an
    // unknown section.
    EXPECT_EQ(r.status, c.problems.empty() ? 0 : -1);
    // Comparing the whole lists also catches an extra problem, a missing one or a changed order.
    EXPECT_EQ(r.problems, c.problems);
    EXPECT_EQ(r.config.events.enabled, c.eventsOn);
    EXPECT_EQ(r.config.mqtt.enabled, c.mqttOn);
    // A feature turned off keeps none of what its section said.
    if (!c.eventsOn) {
        EXPECT_EQ(r.config.events.maxEvents, 100000u);
        EXPECT_EQ(r.config.events.readerSilentAfterS, 10u);
    }
    if (!c.mqttOn) {
        EXPECT_STREQ(r.config.mqtt.host, "");
    }
}

const MistakeCase kMistakes[] = {
    {"unknown key",
     "[events]\nmax_event = 5\n" + kGoodMqtt,
     {std::string("2 [events] max_event: unknown key") + kNoEvents},
     false,
     true},
    {"unknown section",
     "[door]\nopen = 1\n" + kGoodMqtt,
     {"2 [door] open: unknown section"},
     true,
     true},
    {"key before any section",
     "max_events = 5\n" + kGoodMqtt,
     {"1 [] max_events: unknown section"},
     true,
     true},
    {"not a number",
     kGoodMqtt + "port = 88x\n",
     {std::string("3 [mqtt] port: not a whole number") + kNoExport},
     true,
     false},
    {"negative number",
     kGoodMqtt + "port = -1\n",
     {std::string("3 [mqtt] port: not a whole number") + kNoExport},
     true,
     false},
    {"number out of range",
     "[events]\nmax_events = 99\n" + kGoodMqtt + "port = 65536\n",
     {std::string("2 [events] max_events: out of range") + kNoEvents,
      std::string("5 [mqtt] port: out of range") + kNoExport},
     false,
     false},
    {"no silence time",
     "[events]\nmax_events = 200\nreader_silent_after = 0\n",
     {std::string("3 [events] reader_silent_after: out of range") + kNoEvents},
     false,
     false},
    {"silence time over an hour",
     "[events]\nreader_silent_after = 3601\n",
     {std::string("2 [events] reader_silent_after: out of range") + kNoEvents},
     false,
     false},
    {"huge number",
     "[events]\nmax_events = 99999999999999999999\n",
     {std::string("2 [events] max_events: not a whole number") + kNoEvents},
     false,
     false},
    {"empty number",
     "[events]\nmax_events =\n",
     {std::string("2 [events] max_events: not a whole number") + kNoEvents},
     false,
     false},
    {"bad host",
     "[mqtt]\nhost = bro ker\n",
     {std::string("2 [mqtt] host: not a host name or address") + kNoExport},
     true,
     false},
    {"relative path",
     kGoodMqtt + "ca_file = ca.pem\n",
     {std::string("3 [mqtt] ca_file: not an absolute path") + kNoExport},
     true,
     false},
    {"wildcard in prefix",
     kGoodMqtt + "topic_prefix = site/#\n",
     {std::string("3 [mqtt] topic_prefix: not a topic without '+', '#' or a '/' at either end") +
      kNoExport},
     true,
     false},
    {"long client id",
     kGoodMqtt + "client_id = " + std::string(24, 'a') + "\n",
     {std::string("3 [mqtt] client_id: not up to 23 letters, digits, '-' or '_'") + kNoExport},
     true,
     false},
    {"key given twice",
     kGoodMqtt + "host = other\n",
     {std::string("3 [mqtt] host: given more than once") + kNoExport},
     true,
     false},
    {"continued value",
     kGoodMqtt + "  broker2\n",
     {std::string("3 [mqtt] host: given more than once") + kNoExport},
     true,
     false},
    {"line without =",
     "[events]\nmax_events 5\n" + kGoodMqtt,
     {std::string("2 [events] : not a [section], key = value or comment line") + kNoEvents},
     false,
     true},
    {"every bad line, not only the first",
     kGoodMqtt + "junk\n[events]\n; fine\nmore junk\n",
     {std::string("3 [mqtt] : not a [section], key = value or comment line") + kNoExport,
      std::string("6 [events] : not a [section], key = value or comment line") + kNoEvents},
     false,
     false},
    {"unclosed section",
     "[mqtt\nhost = broker\n",
     {"1 [] : not a [section], key = value or comment line", "2 [] host: unknown section"},
     true,
     false},
    {"line too long",
     kGoodMqtt + "username = " + std::string(300, 'u') + "\nport = 1\n",
     {std::string("3 [mqtt] : line too long") + kNoExport},
     true,
     false},
    {"value too long",
     kGoodMqtt + "username = " + std::string(256, 'u') + "\n",
     {std::string("3 [mqtt] : line too long") + kNoExport},
     true,
     false},
    {"cert without key",
     kGoodMqtt + "ca_file = /ca\ncert_file = /c\n",
     {std::string("4 [mqtt] cert_file: needs both cert_file and key_file") + kNoExport},
     true,
     false},
    {"client certificate without TLS",
     kGoodMqtt + "cert_file = /c\nkey_file = /k\n",
     {std::string("3 [mqtt] cert_file: needs ca_file (TLS)") + kNoExport},
     true,
     false},
    {"password without user",
     kGoodMqtt + "password_file = /p\n",
     {std::string("3 [mqtt] password_file: needs a username") + kNoExport},
     true,
     false},
    {"no host: export off, no problem", "[mqtt]\nport = 1884\n", {}, true, false},
    {"byte order mark and CRLF", "\xEF\xBB\xBF[events]\r\nmax_events = 100\r\n", {}, true, false},
};

// Each row becomes a test of its own, numbered by its place in the table, so a failing row does
// not stop the others.
INSTANTIATE_TEST_SUITE_P(Table, ConfigMistake, testing::ValuesIn(kMistakes));

// [management] is read whole; a mistake there closes, never opens: TLS stays
// off, the switches keep what was read, and a switch that cannot be read is
// off.
struct ManagementCase {
    const char *name;
    std::string text;
    std::vector<std::string> problems;
    // Rows are filled by position, so this order matters: false, true, true, true, true means TLS
    // off and the other four on.
    bool tls, plain, udpSetNet, discovery, relay;
};

TEST(ConfigFile, TheManagementSectionClosesOnAMistake)
{
    constexpr const char *kNoTls = "; no TLS management listener";
    // A mistake takes TLS away even where tls = on was read before it, while the other switches
    // hold what the file said, also on lines after the mistake: relay = off follows the bad port
    // and still counts. In the second row TLS comes on without a key line, so the default key path
    // is enough; an explicit empty value replaces it and is reported at that line.
    const ManagementCase cases[] = {
        {"no section: the ports as always", "", {}, false, true, true, true, true},
        {"TLS only, relay off",
         "[management]\ntls = on\nplain = off\nudp_set_net = off\ndiscovery = off\n"
         "relay = off\n",
         {},
         true,
         false,
         false,
         false,
         false},
        {"a switch neither on nor off",
         "[management]\ntls = on\nplain = no\n",
         {std::string("3 [management] plain: not on or off (taken as off)") + kNoTls},
         false,
         false,
         true,
         true,
         true},
        {"a bad port keeps the switches read",
         "[management]\ntls = on\ntls_port = 0\nrelay = off\n",
         {std::string("3 [management] tls_port: out of range") + kNoTls},
         false,
         true,
         true,
         true,
         false},
        {"TLS without its key",
         "[management]\ntls = on\nkey =\n",
         {std::string("3 [management] key: empty, and tls = on needs it") + kNoTls},
         false,
         true,
         true,
         true,
         true},
        {"an unknown key",
         "[management]\ntls = on\nport = 8443\n",
         {std::string("3 [management] port: unknown key") + kNoTls},
         false,
         true,
         true,
         true,
         true},
    };
    for (const ManagementCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = readText(c.text);
        EXPECT_EQ(r.problems, c.problems);
        const config::ManagementSection &m = r.config.management;
        EXPECT_EQ(m.tls, c.tls);
        EXPECT_EQ(m.plain, c.plain);
        EXPECT_EQ(m.udpSetNet, c.udpSetNet);
        EXPECT_EQ(m.discovery, c.discovery);
        EXPECT_EQ(m.relay, c.relay);
    }
    // The port and the paths are stored even though this text does not turn TLS on.
    const Read files = readText("[management]\ntls_port = 9443\ncert = /c.pem\nkey = /k.pem\n"
                                "client_ca = /ca.pem\n");
    EXPECT_EQ(files.config.management.tlsPort, 9443);
    EXPECT_STREQ(files.config.management.cert, "/c.pem");
    EXPECT_STREQ(files.config.management.key, "/k.pem");
    EXPECT_STREQ(files.config.management.clientCa, "/ca.pem");
    // An empty file gives the default port, which differs from the 9443 above, so that check
    // cannot pass by default.
    EXPECT_EQ(readText("").config.management.tlsPort, 8443);
}

// A path that opens but cannot be read (a folder: fopen takes it, the
// first read fails with EISDIR), which root meets as anyone does.
TEST(ConfigFile, UnreadableFileIsOneProblemAndEveryDefault)
{
    testSupport::TempDir dir("configTest.");
    std::vector<std::string> problems;
    config::Config c;
    EXPECT_EQ(config::readConfig(dir.path().c_str(), &c, collect, &problems), -1);
    EXPECT_EQ(problems, std::vector<std::string>{"0 [] : could not be read"});
    expectDefaults(c);
}

TEST(ConfigFile, TheLogLineNamesFileLineAndKey)
{
    testSupport::TempDir dir("configTest.");
    const std::string path = dir.file("readerd.conf");
    testSupport::writeFile(path, "[mqtt]\nhost = b\nport = x\n[x]\ny = 1\nz\n");
    // The capture has to start before readConfig runs. Calling text() below gives standard output
    // back, so a failure message still reaches the real one.
    testSupport::CapturedOutput out(STDOUT_FILENO);
    config::Config c;
    // Unlike collect, logProblem is given no context here and must manage with null.
    config::readConfig(path.c_str(), &c, config::logProblem, nullptr);
    // With no key the log line closes up to "[x]:", whereas collect leaves a space before the
    // colon.
    EXPECT_EQ(out.text(), path + ":3: [mqtt] port: not a whole number; no export to the broker\n" +
                              path + ":5: [x] y: unknown section\n" + path +
                              ":6: [x]: not a [section], key = value or comment line\n");
}

// [offline]: the mode and its three bounds, each duration in the forms it
// takes; a mistake leaves the mode closed with every default.
struct OfflineCase {
    const char *text;
    const char *problem;  // "" when the file is good
    config::OfflineMode mode;
    uint32_t maxAgeS;
    uint32_t maxCards;
    // In milliseconds, while maxAgeS is in seconds.
    uint32_t deadlineMs;
};

constexpr auto kClosed = config::OfflineMode::closed;
constexpr auto kCached = config::OfflineMode::cached;
// The test appends this to each problem that is not empty, so the rows give just the part before
// it.
constexpr const char *kOfflineOff = "; offline mode closed";

// A bare number takes the key's own unit: 3600 is seconds for max_age, 1500 is milliseconds for
// deadline_when_down. With a unit, 90m gives 5400 and 7d gives 604800, and a space before a
// one-letter unit is allowed. 60000ms passes as 60 seconds, but 1500ms is refused because it is
// not a whole number of seconds. For max_age 60 seconds is accepted and 59 is not. Rows with a
// problem expect the mode closed although mode = cached was read first.
const OfflineCase kOfflineCases[] = {
    {"", "", kClosed, 86400, 10000, 1000},
    {"mode = cached\n", "", kCached, 86400, 10000, 1000},
    {"mode = cached\nmax_age = 7d\nmax_cards = 50\ndeadline_when_down = 800ms\n", "", kCached,
     7 * 86400, 50, 800},
    {"mode = cached\nmax_age = 90m\ndeadline_when_down = 2s\n", "", kCached, 5400, 10000, 2000},
    {"mode = cached\nmax_age = 12 h\n", "", kCached, 43200, 10000, 1000},
    {"mode = cached\nmax_age = 3600\ndeadline_when_down = 1500\n", "", kCached, 3600, 10000, 1500},
    {"mode = cached\nmax_age = 60000ms\n", "", kCached, 60, 10000, 1000},
    {"mode = open\n", "2 [offline] mode: not closed or cached", kClosed, 86400, 10000, 1000},
    {"mode = cached\nmax_age = 1500ms\n",
     "3 [offline] max_age: not a duration in whole seconds (30s, 15m, 24h, 7d)", kClosed, 86400,
     10000, 1000},
    {"mode = cached\nmax_age = 24 hours\n",
     "3 [offline] max_age: not a duration in whole seconds (30s, 15m, 24h, 7d)", kClosed, 86400,
     10000, 1000},
    {"mode = cached\nmax_age = 59s\n", "3 [offline] max_age: out of range", kClosed, 86400, 10000,
     1000},
    {"mode = cached\nmax_age = 367d\n", "3 [offline] max_age: out of range", kClosed, 86400, 10000,
     1000},
    {"mode = cached\nmax_cards = 0\n", "3 [offline] max_cards: out of range", kClosed, 86400, 10000,
     1000},
    {"mode = cached\ndeadline_when_down = 6s\n", "3 [offline] deadline_when_down: out of range",
     kClosed, 86400, 10000, 1000},
    {"mode = cached\ndeadline_when_down = -1s\n",
     "3 [offline] deadline_when_down: not a duration (1s, 800ms)", kClosed, 86400, 10000, 1000},
    {"mode = cached\ndeadline = 1s\n", "3 [offline] deadline: unknown key", kClosed, 86400, 10000,
     1000},
};

class OfflineSection : public testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineSection, IsReadOrTurnsTheCacheOff)
{
    const OfflineCase &c = GetParam();
    // kGoodMqtt follows directly, so a row's text must be empty or end with a line end; otherwise
    // the [mqtt] header would join its last line.
    const Read r = readText(std::string("[offline]\n") + c.text + kGoodMqtt);
    // A row expects one problem at most, and an empty text stands for an empty list.
    const std::vector<std::string> problems =
        c.problem[0] == '\0' ? std::vector<std::string>{}
                             : std::vector<std::string>{std::string(c.problem) + kOfflineOff};
    EXPECT_EQ(r.problems, problems);
    EXPECT_EQ(r.config.offline.mode, c.mode);
    EXPECT_EQ(r.config.offline.maxAgeS, c.maxAgeS);
    EXPECT_EQ(r.config.offline.maxCards, c.maxCards);
    EXPECT_EQ(r.config.offline.deadlineWhenDownMs, c.deadlineMs);
    // The other sections are read as ever.
    EXPECT_TRUE(r.config.mqtt.enabled);
    // No [events] section is given, so this is the default, which a mistake in [offline] must not
    // change.
    EXPECT_TRUE(r.config.events.enabled);
}

INSTANTIATE_TEST_SUITE_P(Table, OfflineSection, testing::ValuesIn(kOfflineCases));

}  // namespace
