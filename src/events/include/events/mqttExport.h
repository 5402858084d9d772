// Export of the event log to the site's MQTT broker (MQTT 3.1.1 through
// libmosquitto), on a thread of its own: the card flow and the event
// writer never wait for it.
//
// The exporter reads the durable store (storage/events.h) in seq order and
// publishes each event with QoS 1 to <prefix>/<client id>/event; an event
// counts as sent once the broker's PUBACK for it and for every event before
// it has come, and the store's sent mark follows (at least once: after a
// broker outage or a restart the unacknowledged ones go again, with the
// same seq). At most `maxInflight` events wait for their PUBACK. The status
// topic <prefix>/<client id>/status is retained: "online" with the version,
// device address and IP on each connect, "offline" as the last will. The
// health record goes to <prefix>/<client id>/health every `healthSeconds`.
//
// A broker that cannot be reached, refuses the client, fails TLS or never
// answers costs one line per attempt; attempts back off from 1 s to 60 s.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base.h"
#include "config/config.h"
#include "state/health.h"
#include "storage/events.h"

namespace events {

// Starts the exporter's thread for `mqtt` (an enabled section), with the
// device's files (`files.eventDb` the store, `netConfig` for the MAC and
// IP, `readerDb` for the device address, `cardDb` for the queue's length).
// The store must be running (storage::eventLogRunning): export reads what
// it kept. Returns 0 when the thread runs; -1 with one line of the log
// saying why export is off (no store, no thread). The thread itself reads
// the password file first: one that group or others may read, or that
// cannot be read, is a line of the log and export stays off.
int startMqttExport(const config::MqttSection &mqtt, const base::Paths &files);

// Wakes the exporter for an event just committed (the writer's hand-off);
// never blocks, does nothing while no exporter runs. Thread-safe.
void wakeMqttExport();

// The payloads -----------------------------------------------------------------------

// Each writes one JSON object, zero-terminated, into `out` (`size` bytes)
// and returns its length, or -1 when it does not fit (`out` then holds no
// valid object). Texts are escaped as JSON requires; nothing is allocated.
// kPayloadMax holds the longest event of any kind.
inline constexpr size_t kPayloadMax = 2048;

// An event: its fields as storage::visitEventFields names them, as
// CMD_GetEvents gives them.
int formatEventPayload(const storage::Event &event, char *out, size_t size);

// The retained status: {"status":"online","version":..,"device":..,"ip":..}.
int formatOnlinePayload(const char *version, int32_t device, const char *ip, char *out,
                        size_t size);
// The last will: {"status":"offline"}.
int formatOfflinePayload(char *out, size_t size);

// What the health record carries beside the card flow's own health. A
// count that could not be read is -1.
struct HealthFigures {
    state::CardFlowHealth flow;
    int64_t uptimeS = 0;
    long queuedCards = -1;
    int64_t eventsWaiting = -1;  // kept and not yet acknowledged by the broker
    int64_t eventsDropped = -1;  // dropped by the store's bound
    uint64_t eventsUnstored = 0;
    long offlineCards = -1;  // the cards the offline cache remembers; -1 when it is off
};
int formatHealthPayload(const HealthFigures &health, char *out, size_t size);

}  // namespace events
