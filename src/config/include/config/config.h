// The daemon's own configuration file, /etc/readerd/readerd.conf: INI
// sections, one a feature, each read into a section value that the start-up
// chain hands to the room it configures. The file is optional: a missing
// file is every default, and the card flow never depends on it.
//
// A mistake (a line that is not INI, an unknown key, a bad value) is
// reported once, with the file, its line and the key, and turns off the
// feature of its section; the other sections are read as usual. An unknown
// section is reported and ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace config {

// Where the device keeps the file (the start-up chain hands it down in
// base::Paths; readerctl checks it under a board image's root).
inline constexpr const char kDeviceConfigFile[] = "/etc/readerd/readerd.conf";

// The longest value of a text key (host name, file path, prefix), its
// terminating zero not counted.
inline constexpr size_t kTextMax = 255;

// [events]: the events kept on the device (the durable event store).
struct EventsSection {
    bool enabled = true;
    // The most events kept; the oldest go first when a new one would pass it.
    uint32_t maxEvents = 100000;
    // Seconds of polls without a reply after which the reader module counts
    // as silent (its event, the health record's "reader answering").
    uint32_t readerSilentAfterS = 10;
};

// [mqtt]: export of the events to the site's broker. Off unless host is set.
struct MqttSection {
    bool enabled = false;              // host given and no mistake in the section
    char host[kTextMax + 1] = "";      // the broker's name or address
    uint16_t port = 1883;              // 8883 is usual with TLS
    char clientId[kTextMax + 1] = "";  // empty: readerd-<MAC without colons>
    char topicPrefix[kTextMax + 1] = "readerd";
    char caFile[kTextMax + 1] = "";    // set: TLS, the broker's name checked
    char certFile[kTextMax + 1] = "";  // the client's certificate (optional)
    char keyFile[kTextMax + 1] = "";   // and its key, both or neither
    char username[kTextMax + 1] = "";
    char passwordFile[kTextMax + 1] = "";  // the password, readable by the owner only
    uint32_t keepaliveSeconds = 60;
    uint32_t healthSeconds = 60;  // how often the health record goes out
    uint32_t maxInflight = 20;    // events sent and not yet acknowledged
};

// [management]: who may manage the device, and over what. The defaults are
// the ports as they always were: TCP 8001 and UDP 8000 open, no TLS.
struct ManagementSection {
    // A TLS listener on tlsPort speaking the requests of TCP 8001, for
    // clients with a certificate issued by clientCa (mutual TLS, 1.2 or
    // newer), with the reader's own cert and key (PEM).
    bool tls = false;
    uint16_t tlsPort = 8443;
    char cert[kTextMax + 1] = "/etc/readerd/management.crt";
    char key[kTextMax + 1] = "/etc/readerd/management.key";
    char clientCa[kTextMax + 1] = "/etc/readerd/client-ca.crt";
    bool plain = true;      // off: nothing listens on TCP 8001
    bool udpSetNet = true;  // off: UDP 8000 ignores CMD_SetNetConf
    bool discovery = true;  // off: UDP 8000 ignores CMD_SearchReader
    bool relay = true;      // off: no management command switches the relay
};

// [offline]: the door while the access service gives no answer. closed:
// the card is queued and nothing opens (the default). cached: a card the
// service granted with the relay on within maxAgeMs opens as it did then,
// and is still queued; while the service is down a presented card's check
// has the shorter deadline.
enum class OfflineMode { closed, cached };
struct OfflineSection {
    OfflineMode mode = OfflineMode::closed;
    uint32_t maxAgeS = 24 * 3600;        // max_age
    uint32_t maxCards = 10000;           // max_cards
    uint32_t deadlineWhenDownMs = 1000;  // deadline_when_down
};

// The whole file: one member a section.
struct Config {
    EventsSection events;
    MqttSection mqtt;
    ManagementSection management;
    OfflineSection offline;
};

// What is wrong at one place of the file. `line` is the file's line (from
// 1), 0 for the file as a whole; `section` and `key` are empty where there
// is none; `why` says what is wrong; `turnedOff` names the feature that
// stays off for it, or is empty.
struct Problem {
    const char *path;
    int line;
    const char *section;
    const char *key;
    const char *why;
    const char *turnedOff;
};

// Receives each problem as it is found, in the file's order.
using ProblemSink = void (*)(void *context, const Problem &problem);

// Reads `path` into `*out`, which starts from every default. A missing file
// leaves every default and reports nothing. Returns 0 when nothing was
// wrong (or there was no file), -1 when a problem was reported: each through
// `sink` (which may be null), and `*out` then holds the defaults for every
// section with a problem, its feature off, and what was read for the rest.
//
// [management] is the exception to "defaults for a section with a problem":
// its defaults open what a site may have closed, so a problem there keeps
// the TLS listener closed and every switch as read, and a switch whose value
// is not on or off is taken as off.
int readConfig(const char *path, Config *out, ProblemSink sink, void *context);

// A sink that prints each problem as one line of the daemon's log.
void logProblem(void *context, const Problem &problem);

}  // namespace config
