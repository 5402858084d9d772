#include "config/config.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/base.h"
#include "messages.h"

namespace config {

namespace {

// The features, one a section; what a problem in each turns off.
enum Feature : int { kEvents, kMqtt, kManagement, kOffline, kFeatureCount };
constexpr const char *kSectionNames[kFeatureCount] = {"events", "mqtt", "management", "offline"};
constexpr const char *kTurnedOff[kFeatureCount] = {
    "events not kept on the device", "no export to the broker", "no TLS management listener",
    "offline mode closed"};

// How a key's value is read.
enum class Kind {
    number,
    host,
    clientId,
    topicPrefix,
    path,
    name,
    onOff,
    offlineMode,
    seconds,
    millis
};

struct Key {
    Feature feature;
    const char *name;
    Kind kind;
    uint32_t min;  // numbers: the range, both ends included
    uint32_t max;
};

// Every key of the file. The shipped file lists each with its default; a
// key added here belongs there too (packaging/readerd.conf).
constexpr Key kKeys[] = {
    {kEvents, "max_events", Kind::number, 100, 10000000},
    {kEvents, "reader_silent_after", Kind::number, 1, 3600},
    {kMqtt, "host", Kind::host, 0, 0},
    {kMqtt, "port", Kind::number, 1, 65535},
    {kMqtt, "client_id", Kind::clientId, 0, 0},
    {kMqtt, "topic_prefix", Kind::topicPrefix, 0, 0},
    {kMqtt, "ca_file", Kind::path, 0, 0},
    {kMqtt, "cert_file", Kind::path, 0, 0},
    {kMqtt, "key_file", Kind::path, 0, 0},
    {kMqtt, "username", Kind::name, 0, 0},
    {kMqtt, "password_file", Kind::path, 0, 0},
    {kMqtt, "keepalive", Kind::number, 5, 3600},
    {kMqtt, "health_interval", Kind::number, 10, 86400},
    {kMqtt, "max_inflight", Kind::number, 1, 1000},
    {kManagement, "tls", Kind::onOff, 0, 0},
    {kManagement, "tls_port", Kind::number, 1, 65535},
    {kManagement, "cert", Kind::path, 0, 0},
    {kManagement, "key", Kind::path, 0, 0},
    {kManagement, "client_ca", Kind::path, 0, 0},
    {kManagement, "plain", Kind::onOff, 0, 0},
    {kManagement, "udp_set_net", Kind::onOff, 0, 0},
    {kManagement, "discovery", Kind::onOff, 0, 0},
    {kManagement, "relay", Kind::onOff, 0, 0},
    // Durations in seconds and milliseconds, each with its unit's forms
    // (durationValue).
    {kOffline, "mode", Kind::offlineMode, 0, 0},
    {kOffline, "max_age", Kind::seconds, 60, 366 * 24 * 3600},
    {kOffline, "max_cards", Kind::number, 1, 100000},
    {kOffline, "deadline_when_down", Kind::millis, 200, 5000},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The state of one reading: the file, the line it is at, the section its
// lines stand in, what was seen.
struct Reading {
    const char *path;
    Config *out;
    ProblemSink sink;
    void *context;
    FILE *file = nullptr;
    int line = 0;
    char section[64] = "";      // of the line read last, as its header names it
    bool keyInSection = false;  // a key came since the header: a continuation may follow
    bool failed[kFeatureCount] = {};
    bool anyProblem = false;
    int seenLine[kKeyCount] = {};  // the line of each key given, 0 if none
};

void report(Reading *r, int line, const char *section, const char *key, const char *why,
            int feature)
{
    r->anyProblem = true;
    if (feature >= 0)
        r->failed[feature] = true;
    const Problem problem{r->path, line, section,
                          key,     why,  feature >= 0 ? kTurnedOff[feature] : ""};
    if (r->sink != nullptr)
        r->sink(r->context, problem);
}

int featureOf(const char *section)
{
    for (int f = 0; f < kFeatureCount; ++f) {
        if (std::strcmp(section, kSectionNames[f]) == 0)
            return f;
    }
    return -1;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The first of `chars` in `s`, or an inline comment (';' after white
// space), or the end: where libinih ends a name or a section header.
const char *findCharsOrComment(const char *s, const char *chars)
{
    bool wasSpace = false;
    while (*s != '\0' && std::strchr(chars, *s) == nullptr && !(wasSpace && *s == ';')) {
        wasSpace = isSpace(*s);
        ++s;
    }
    return s;
}

// Looks at one line as libinih will: remembers the section a header opens
// and tells whether the line is one libinih can read.
bool lineReadable(Reading *r, const char *text)
{
    const char *start = text;
    if (r->line == 1 && std::strncmp(start, "\xEF\xBB\xBF", 3) == 0)
        start += 3;
    const char *lineStart = start;
    while (isSpace(*start))
        ++start;
    if (*start == '\0' || *start == ';' || *start == '#')
        return true;
    if (start > lineStart && r->keyInSection)
        return true;  // continues the value of the key above
    if (*start == '[') {
        const char *end = findCharsOrComment(start + 1, "]");
        if (*end != ']')
            return false;
        const size_t length = static_cast<size_t>(end - start - 1);
        if (length >= sizeof r->section)
            return false;
        std::memcpy(r->section, start + 1, length);
        r->section[length] = '\0';
        r->keyInSection = false;
        return true;
    }
    const char *end = findCharsOrComment(start, "=:");
    if (*end != '=' && *end != ':')
        return false;
    r->keyInSection = true;
    return true;
}

// libinih's line source: one whole line of the file at a time, so that
// the count of lines is the file's own. A line longer than libinih takes,
// or one it could not read, is reported here and handed on empty.
char *readLine(char *buffer, int size, void *stream)
{
    auto *r = static_cast<Reading *>(stream);
    if (std::fgets(buffer, size, r->file) == nullptr)
        return nullptr;
    ++r->line;
    const size_t length = std::strlen(buffer);
    const bool whole = (length > 0 && buffer[length - 1] == '\n') || std::feof(r->file);
    if (!whole) {
        int c;
        while ((c = std::fgetc(r->file)) != EOF && c != '\n') {
        }
        report(r, r->line, r->section, "", "line too long", featureOf(r->section));
        std::strcpy(buffer, "\n");
        return buffer;
    }
    if (!lineReadable(r, buffer)) {
        report(r, r->line, r->section, "", "not a [section], key = value or comment line",
               featureOf(r->section));
        std::strcpy(buffer, "\n");
    }
    return buffer;
}

bool allOf(const char *value, const char *allowed)
{
    for (const char *c = value; *c != '\0'; ++c) {
        if (std::strchr(allowed, *c) == nullptr)
            return false;
    }
    return true;
}

// A duration: a whole number and a unit, ms, s, m, h or d, with or without
// a space between them; a bare number is in the key's own unit (seconds for
// Kind::seconds, milliseconds for Kind::millis). Into `*out` in that unit;
// false when it is no such text, does not come out whole in the key's unit
// (500ms as seconds) or does not fit.
bool durationValue(const char *value, Kind kind, uint32_t *out)
{
    const char *end = value;
    while (*end >= '0' && *end <= '9')
        ++end;
    if (end == value || end - value > 9)
        return false;
    const uint64_t count = std::strtoull(value, nullptr, 10);
    while (*end == ' ')
        ++end;
    const std::string_view unit = end;
    uint64_t unitMs = kind == Kind::seconds ? 1000 : 1;
    if (unit == "ms")
        unitMs = 1;
    else if (unit == "s")
        unitMs = 1000;
    else if (unit == "m" || unit == "min")
        unitMs = 60 * 1000;
    else if (unit == "h")
        unitMs = 3600 * 1000;
    else if (unit == "d")
        unitMs = 24 * 3600 * 1000;
    else if (!unit.empty())
        return false;
    const uint64_t ms = count * unitMs;
    const uint64_t keyUnitMs = kind == Kind::seconds ? 1000 : 1;
    if (ms % keyUnitMs != 0 || ms / keyUnitMs > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(ms / keyUnitMs);
    return true;
}

// Checks `value` for `key`; nullptr when it is good, else what is wrong.
const char *valueProblem(const Key &key, const char *value, uint32_t *number)
{
    const size_t length = std::strlen(value);
    if (key.kind == Kind::offlineMode) {
        if (std::strcmp(value, "closed") == 0)
            *number = static_cast<uint32_t>(OfflineMode::closed);
        else if (std::strcmp(value, "cached") == 0)
            *number = static_cast<uint32_t>(OfflineMode::cached);
        else
            return "not closed or cached";
        return nullptr;
    }
    if (key.kind == Kind::seconds || key.kind == Kind::millis) {
        if (!durationValue(value, key.kind, number))
            return key.kind == Kind::seconds ? "not a duration in whole seconds (30s, 15m, 24h, 7d)"
                                             : "not a duration (1s, 800ms)";
        if (*number < key.min || *number > key.max)
            return "out of range";
        return nullptr;
    }
    if (key.kind == Kind::number) {
        if (length == 0 || length > 9 || !allOf(value, "0123456789"))
            return "not a whole number";
        *number = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        if (*number < key.min || *number > key.max)
            return "out of range";
        return nullptr;
    }
    if (length > kTextMax)
        return "longer than 255 characters";
    for (const char *c = value; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return "holds a control character";
    }
    switch (key.kind) {
    case Kind::host:
        if (!allOf(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:"))
            return "not a host name or address";
        return nullptr;
    case Kind::clientId:
        if (length > 23 || !allOf(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789-_"))
            return "not up to 23 letters, digits, '-' or '_'";
        return nullptr;
    case Kind::topicPrefix:
        if (length == 0 || std::strpbrk(value, "+#") != nullptr || value[0] == '/' ||
            value[length - 1] == '/')
            return "not a topic without '+', '#' or a '/' at either end";
        return nullptr;
    case Kind::path:
        if (length > 0 && value[0] != '/')
            return "not an absolute path";
        return nullptr;
    case Kind::onOff:
        if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0)
            return "not on or off (taken as off)";
        *number = std::strcmp(value, "on") == 0 ? 1 : 0;
        return nullptr;
    case Kind::name:
    case Kind::number:
    case Kind::offlineMode:
    case Kind::seconds:
    case Kind::millis:
        return nullptr;
    }
    return nullptr;
}

void storeManagement(ManagementSection *m, std::string_view name, const char *value,
                     uint32_t number)
{
    const auto copy = [value](char(&field)[kTextMax + 1]) {
        std::snprintf(field, sizeof field, "%s", value);
    };
    if (name == "tls")
        m->tls = number == 1;
    else if (name == "tls_port")
        m->tlsPort = static_cast<uint16_t>(number);
    else if (name == "cert")
        copy(m->cert);
    else if (name == "key")
        copy(m->key);
    else if (name == "client_ca")
        copy(m->clientCa);
    else if (name == "plain")
        m->plain = number == 1;
    else if (name == "udp_set_net")
        m->udpSetNet = number == 1;
    else if (name == "discovery")
        m->discovery = number == 1;
    else if (name == "relay")
        m->relay = number == 1;
}

void storeOffline(OfflineSection &o, std::string_view name, uint32_t number)
{
    if (name == "mode")
        o.mode = static_cast<OfflineMode>(number);
    else if (name == "max_age")
        o.maxAgeS = number;
    else if (name == "max_cards")
        o.maxCards = number;
    else if (name == "deadline_when_down")
        o.deadlineWhenDownMs = number;
}

void store(Config *out, const Key &key, const char *value, uint32_t number)
{
    MqttSection &m = out->mqtt;
    const auto copy = [value](char(&field)[kTextMax + 1]) {
        std::snprintf(field, sizeof field, "%s", value);
    };
    const std::string_view name = key.name;
    if (name == "max_events")
        out->events.maxEvents = number;
    else if (name == "reader_silent_after")
        out->events.readerSilentAfterS = number;
    else if (name == "host")
        copy(m.host);
    else if (name == "port")
        m.port = static_cast<uint16_t>(number);
    else if (name == "client_id")
        copy(m.clientId);
    else if (name == "topic_prefix")
        copy(m.topicPrefix);
    else if (name == "ca_file")
        copy(m.caFile);
    else if (name == "cert_file")
        copy(m.certFile);
    else if (name == "key_file")
        copy(m.keyFile);
    else if (name == "username")
        copy(m.username);
    else if (name == "password_file")
        copy(m.passwordFile);
    else if (name == "keepalive")
        m.keepaliveSeconds = number;
    else if (name == "health_interval")
        m.healthSeconds = number;
    else if (name == "max_inflight")
        m.maxInflight = number;
    else
        storeManagement(&out->management, name, value, number);
}

// libinih's handler: one key of one section. Always goes on (returns 1):
// every problem is reported here, with its line.
int takeKey(void *user, const char *section, const char *name, const char *value)
{
    auto *r = static_cast<Reading *>(user);
    const int feature = featureOf(section);
    if (feature < 0) {
        report(r, r->line, section, name, "unknown section", -1);
        return 1;
    }
    size_t index = 0;
    while (index < kKeyCount &&
           !(kKeys[index].feature == feature && std::strcmp(kKeys[index].name, name) == 0))
        ++index;
    if (index == kKeyCount) {
        report(r, r->line, section, name, "unknown key", feature);
        return 1;
    }
    if (r->seenLine[index] != 0) {
        report(r, r->line, section, name, "given more than once", feature);
        return 1;
    }
    r->seenLine[index] = r->line;
    uint32_t number = 0;
    if (const char *why = valueProblem(kKeys[index], value, &number)) {
        report(r, r->line, section, name, why, feature);
        // A switch that cannot be read closes what it would have closed.
        if (kKeys[index].kind == Kind::onOff)
            store(r->out, kKeys[index], value, 0);
        return 1;
    }
    if (feature == kOffline)
        storeOffline(r->out->offline, name, number);
    else
        store(r->out, kKeys[index], value, number);
    return 1;
}

int lineOf(const Reading &r, const char *name)
{
    for (size_t i = 0; i < kKeyCount; ++i) {
        if (std::strcmp(kKeys[i].name, name) == 0)
            return r.seenLine[i];
    }
    return 0;
}

// The checks between keys of [mqtt], once the file is read.
void checkMqtt(Reading *r)
{
    const MqttSection &m = r->out->mqtt;
    if ((m.certFile[0] == '\0') != (m.keyFile[0] == '\0')) {
        const char *given = m.certFile[0] != '\0' ? "cert_file" : "key_file";
        report(r, lineOf(*r, given), "mqtt", given, "needs both cert_file and key_file", kMqtt);
    }
    if (m.passwordFile[0] != '\0' && m.username[0] == '\0')
        report(r, lineOf(*r, "password_file"), "mqtt", "password_file", "needs a username", kMqtt);
    if (m.certFile[0] != '\0' && m.caFile[0] == '\0')
        report(r, lineOf(*r, "cert_file"), "mqtt", "cert_file", "needs ca_file (TLS)", kMqtt);
}

// The checks between keys of [management]: TLS needs all three files.
void checkManagement(Reading *r)
{
    const ManagementSection &m = r->out->management;
    if (!m.tls)
        return;
    for (const char *name : {"cert", "key", "client_ca"}) {
        const char *value = std::strcmp(name, "cert") == 0  ? m.cert
                            : std::strcmp(name, "key") == 0 ? m.key
                                                            : m.clientCa;
        if (value[0] == '\0')
            report(r, lineOf(*r, name), "management", name, "empty, and tls = on needs it",
                   kManagement);
    }
}

}  // namespace

int readConfig(const char *path, Config *out, ProblemSink sink, void *context)
{
    *out = Config{};
    Reading r{.path = path, .out = out, .sink = sink, .context = context};
    const base::FilePtr file(std::fopen(path, "re"));
    if (!file) {
        if (errno == ENOENT)
            return 0;
        report(&r, 0, "", "", std::strerror(errno), -1);
        return -1;
    }
    r.file = file.get();
    const int result = ini_parse_stream(readLine, &r, takeKey, &r);
    if (result > 0 && !r.anyProblem)  // a line libinih refused that the look above took
        report(&r, result, "", "", "not a [section], key = value or comment line", -1);
    else if (result < 0)
        report(&r, 0, "", "", "could not be read", -1);
    if (std::ferror(r.file))
        report(&r, 0, "", "", "could not be read", -1);
    checkMqtt(&r);
    checkManagement(&r);

    if (r.failed[kEvents])
        out->events = EventsSection{.enabled = false};
    if (r.failed[kOffline])
        out->offline = OfflineSection{};
    if (r.failed[kMqtt])
        out->mqtt = MqttSection{};
    else
        out->mqtt.enabled = out->mqtt.host[0] != '\0';
    // The switches stay as read (a bad one off): only TLS goes.
    if (r.failed[kManagement])
        out->management.tls = false;
    return r.anyProblem ? -1 : 0;
}

void logProblem(void *, const Problem &problem)
{
    char where[160] = "";
    if (problem.key[0] != '\0')
        std::snprintf(where, sizeof where, "[%s] %s: ", problem.section, problem.key);
    else if (problem.section[0] != '\0')
        std::snprintf(where, sizeof where, "[%s]: ", problem.section);
    base::log<kConfigProblem>(problem.path, problem.line, where, problem.why,
                              problem.turnedOff[0] != '\0' ? "; " : "", problem.turnedOff);
}

}  // namespace config
