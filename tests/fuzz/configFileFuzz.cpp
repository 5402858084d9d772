// Fuzz target: the daemon's configuration file. The input is the file's
// content. Whatever it holds, reading gives a configuration whose texts are
// terminated within their fields, whose numbers lie in their ranges, and
// whose features are off where a problem was reported in their section;
// every problem names a line of the file; and reading again gives the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzzSupport.h"

namespace {

// The features a problem can turn off, by the words the problem uses.
enum Feature { kEvents, kMqtt, kManagement, kOffline, kFeatures };
// Indexed by Feature, so the order must follow the enum. The words must match the reader's
// exactly, because count compares whole strings.
constexpr const char *kTurnedOff[kFeatures] = {"events not kept on the device",
                                               "no export to the broker",
                                               "no TLS management listener", "offline mode closed"};

// Passed to readConfig as the context of count. Set lines before reading, since count checks each
// problem's line against it.
struct Seen {
    int lines = 0;  // lines of the input
    int problems = 0;
    bool off[kFeatures] = {};  // a problem turned the feature off
};

// Called by readConfig for each problem. It checks the report itself and notes which feature was
// turned off, for the target to compare with the configuration afterwards.
void count(void *context, const config::Problem &p)
{
    auto *seen = static_cast<Seen *>(context);
    FUZZ_CHECK(p.line >= 0 && p.line <= seen->lines);
    FUZZ_CHECK(p.path != nullptr && p.section != nullptr && p.key != nullptr && p.why != nullptr &&
               p.turnedOff != nullptr);
    ++seen->problems;
    // An empty turnedOff means the problem turned no feature off; it still counts towards the
    // status.
    if (p.turnedOff[0] == '\0')
        return;
    bool known = false;
    for (int f = 0; f < kFeatures; ++f) {
        if (std::strcmp(p.turnedOff, kTurnedOff[f]) == 0) {
            seen->off[f] = true;
            known = true;
        }
    }
    // Words missing from kTurnedOff end the run, so a new feature needs its entry in both the enum
    // and the table.
    FUZZ_CHECK(known);
}

// Taking the array by reference keeps its size, so sizeof is the whole field. strnlen returns that
// size when it finds no zero, and a field of another length does not compile.
bool terminated(const char (&field)[config::kTextMax + 1])
{
    return strnlen(field, sizeof field) < sizeof field;
}

// Compares by value, not by memory, since bytes after a text's end may differ. A field added to
// Config goes unchecked until it is added here.
bool same(const config::Config &a, const config::Config &b)
{
    const config::MqttSection &x = a.mqtt;
    const config::MqttSection &y = b.mqtt;
    return a.events.enabled == b.events.enabled && a.events.maxEvents == b.events.maxEvents &&
           x.enabled == y.enabled && std::strcmp(x.host, y.host) == 0 && x.port == y.port &&
           std::strcmp(x.clientId, y.clientId) == 0 &&
           std::strcmp(x.topicPrefix, y.topicPrefix) == 0 && std::strcmp(x.caFile, y.caFile) == 0 &&
           std::strcmp(x.certFile, y.certFile) == 0 && std::strcmp(x.keyFile, y.keyFile) == 0 &&
           std::strcmp(x.username, y.username) == 0 &&
           std::strcmp(x.passwordFile, y.passwordFile) == 0 &&
           x.keepaliveSeconds == y.keepaliveSeconds && x.healthSeconds == y.healthSeconds &&
           x.maxInflight == y.maxInflight &&
           a.events.readerSilentAfterS == b.events.readerSilentAfterS &&
           a.management.tls == b.management.tls && a.management.tlsPort == b.management.tlsPort &&
           std::strcmp(a.management.cert, b.management.cert) == 0 &&
           std::strcmp(a.management.key, b.management.key) == 0 &&
           std::strcmp(a.management.clientCa, b.management.clientCa) == 0 &&
           a.management.plain == b.management.plain &&
           a.management.udpSetNet == b.management.udpSetNet &&
           a.management.discovery == b.management.discovery &&
           a.management.relay == b.management.relay && a.offline.mode == b.offline.mode &&
           a.offline.maxAgeS == b.offline.maxAgeS && a.offline.maxCards == b.offline.maxCards &&
           a.offline.deadlineWhenDownMs == b.offline.deadlineWhenDownMs;
}

// One more than the newlines: empty input has 1 line, "a\nb" has 2, and "a\n" also has 2, the last
// one empty.
int linesIn(std::string_view content)
{
    int lines = 0;
    for (char c : content)
        lines += c == '\n';
    return lines + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    // One file per process, rewritten for each input; writeFile truncates it, so nothing of a
    // longer earlier input remains.
    static const std::string path = fuzzSupport::scratch().file("readerd.conf");
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(fuzzSupport::writeFile(path, content));

    Seen seen;
    seen.lines = linesIn(content);
    config::Config c;
    const int status = config::readConfig(path.c_str(), &c, count, &seen);
    // A problem makes the status -1, yet the configuration is still filled in, so the checks below
    // hold for both results.
    FUZZ_CHECK(status == (seen.problems > 0 ? -1 : 0));
    // These four go one way only: a reported feature must be off, but a feature may be off without
    // a problem.
    FUZZ_CHECK(!(seen.off[kEvents] && c.events.enabled));
    FUZZ_CHECK(!(seen.off[kMqtt] && c.mqtt.enabled));
    FUZZ_CHECK(!(seen.off[kManagement] && c.management.tls));
    FUZZ_CHECK(!(seen.off[kOffline] && c.offline.mode != config::OfflineMode::closed));
    FUZZ_CHECK(c.events.maxEvents >= 100 && c.events.maxEvents <= 10000000);
    const config::MqttSection &m = c.mqtt;
    FUZZ_CHECK(m.port >= 1);
    FUZZ_CHECK(m.keepaliveSeconds >= 5 && m.keepaliveSeconds <= 3600);
    FUZZ_CHECK(m.healthSeconds >= 10 && m.healthSeconds <= 86400);
    FUZZ_CHECK(m.maxInflight >= 1 && m.maxInflight <= 1000);
    // This comes before the strlen and strpbrk below, which would run past a field without an end.
    for (const auto *field : {&m.host, &m.clientId, &m.topicPrefix, &m.caFile, &m.certFile,
                              &m.keyFile, &m.username, &m.passwordFile})
        FUZZ_CHECK(terminated(*field));
    // The host alone decides whether export is on. Together with the check on kMqtt above, a
    // problem that turns export off must also leave the host empty.
    FUZZ_CHECK(m.enabled == (m.host[0] != '\0'));
    FUZZ_CHECK(std::strlen(m.clientId) <= 23);
    // + and # are MQTT's wildcards, which a topic that is published to must not contain.
    FUZZ_CHECK(std::strpbrk(m.topicPrefix, "+#") == nullptr && m.topicPrefix[0] != '\0');
    FUZZ_CHECK(c.events.readerSilentAfterS >= 1 && c.events.readerSilentAfterS <= 3600);
    const config::ManagementSection &g = c.management;
    FUZZ_CHECK(g.tlsPort >= 1);
    for (const auto *field : {&g.cert, &g.key, &g.clientCa})
        FUZZ_CHECK(terminated(*field));
    // TLS on has every file it needs.
    FUZZ_CHECK(!g.tls || (g.cert[0] != '\0' && g.key[0] != '\0' && g.clientCa[0] != '\0'));
    const config::OfflineSection &o = c.offline;
    FUZZ_CHECK(o.mode == config::OfflineMode::closed || o.mode == config::OfflineMode::cached);
    FUZZ_CHECK(o.maxAgeS >= 60 && o.maxAgeS <= 366 * 24 * 3600);
    FUZZ_CHECK(o.maxCards >= 1 && o.maxCards <= 100000);
    FUZZ_CHECK(o.deadlineWhenDownMs >= 200 && o.deadlineWhenDownMs <= 5000);

    // Fresh counters, or the problems of both readings would add up. The lines are copied because
    // count would reject any line above 0 without them.
    Seen again;
    again.lines = seen.lines;
    config::Config second;
    FUZZ_CHECK(config::readConfig(path.c_str(), &second, count, &again) == status);
    FUZZ_CHECK(again.problems == seen.problems);
    // Only c was checked for terminated texts, but that is enough: strcmp stops at the first
    // difference or at the end of c's text.
    FUZZ_CHECK(same(second, c));
    return 0;
}
