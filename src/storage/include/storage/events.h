// The event log: one record per outcome of the card flow and per change of
// the device (a card granted or refused, the reader silent, a management
// command), kept in the SQLite database events.db (WAL) so that a site's
// systems can read them after a restart, a power cut or a network outage.
//
// Two halves:
//  - the store: functions on the database file, each opening it, running
//    one transaction and closing it (the reader of CMD_GetEvents, the
//    exporter, the tests), and an EventStore owner that keeps one
//    connection for the writer;
//  - the writer: recordEvent hands an event to a thread of its own, which
//    gives it its seq and commits it. The caller (the card flow, the
//    command server) never waits for the disk.
//
// seq is 64 bits, strictly increasing and never reused: SQLite's
// AUTOINCREMENT keeps the highest seq ever given in the same transaction as
// the event, so neither dropping the oldest events nor a power cut after a
// commit can give a seq twice. The store keeps at most `maxEvents`; each
// event past that drops the oldest, and a count of the dropped is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "storage/sqliteOwners.h"

namespace storage {

enum class EventKind : uint8_t {
    // The card flow: a card presented and answered, presented and queued
    // (no answer), presented and neither answered nor queued, and a queued
    // card answered when it was checked again.
    granted,
    refused,
    queued,
    lost,
    retryGranted,
    retryRefused,
    // The device.
    started,          // subject: the version
    readerSilent,     // the module stopped answering polls
    readerBack,       // and answers again
    serviceDown,      // the first check without an answer after one with
    serviceUp,        // the first answer after that
    management,       // subject: the command, source: the peer's address,
                      // client: the subject of its certificate (TLS)
    settingsChanged,  // subject: the setting, source: the server ("tcp", "udp")
    // A presented card that got no answer, let through by the offline cache
    // (and queued), and the cache cleared (subject: how many cards it held).
    grantedOffline,
    offlineCleared,
};

// The name of a kind as events carry it ("granted", "retry_refused",
// "settings_changed", ...); "unknown" for a value outside the enum.
const char *eventKindName(EventKind kind);

// One event. Texts are zero-terminated within their fields (longer ones are
// cut); a number that does not apply to the kind is -1, a text "".
struct Event {
    uint64_t seq = 0;    // given by the store; 0 before
    int64_t timeMs = 0;  // UTC, milliseconds since the epoch (recordEvent sets it)
    EventKind kind = EventKind::started;
    int32_t device = -1;  // the device address (DeviceId); -1 when unreadable
    char card[32] = "";   // the card number as the log shows it, no line feed
    int light = -1;       // the light code sent to the reader
    int relay = -1;       // the relay sent to the reader, 0 or 1
    int checkMs = -1;     // how long the access check took
    char error[24] = "";  // why a check got no answer ("timeout", "http 500", ...)
    char subject[64] = "";
    char source[24] = "";
    char client[128] = "";  // management over TLS: the client certificate's subject
};

// Copies `text` into a field of `N` bytes, cut to fit and terminated.
void setEventText(char *field, size_t size, const char *text);
template <size_t N>
void setEventText(char (&field)[N], const char *text)
{
    setEventText(field, N, text);
}

// `timeMs` as UTC in RFC 3339 with milliseconds ("2024-05-01T12:00:00.123Z")
// into `out` (`size` bytes, kEventTimeSize will do). Returns 0, or -1 when
// it does not fit.
inline constexpr size_t kEventTimeSize = 32;
int formatEventTime(int64_t timeMs, char *out, size_t size);

// The fields of an event as every form of it names them (the reply of
// CMD_GetEvents, the broker's payload): seq, time (formatEventTime), device,
// kind, then the fields of its kind: card, check_ms, light and relay (when
// sent to the reader) for a card; version for started; command, peer and
// client (over TLS) for management; setting and server for
// settings_changed; cards for offline_cleared; error whenever one was
// noted. Each form writes them in its own way, through `visitor`'s
// members, in this order.
struct EventFieldVisitor {
    void *context;
    void (*text)(void *context, const char *name, const char *value);
    void (*number)(void *context, const char *name, int64_t value);
    void (*count)(void *context, const char *name, uint64_t value);  // seq
};
void visitEventFields(const Event &event, const EventFieldVisitor &visitor);

// The store ------------------------------------------------------------------------

// What the store holds: the last seq given (0: none yet), the last one an
// exporter marked sent, the events kept and the events dropped to keep the
// bound.
struct EventCounts {
    uint64_t lastSeq = 0;
    uint64_t sentSeq = 0;
    uint64_t kept = 0;
    uint64_t dropped = 0;
};

// A connection to the store for its one writer. Move-only (the connection's
// owner).
struct EventStore {
    SqliteDb db;
    uint32_t maxEvents = 0;
};

// Opens (and creates, with its tables) the store `path` in WAL mode with
// full syncs. The folder must exist: a missing folder is not made. Returns
// 0, or -1 with nothing printed and `store` unchanged; `why` (when given,
// `whySize` bytes) then holds SQLite's text.
int openEventStore(const char *path, uint32_t maxEvents, EventStore *store, char *why = nullptr,
                   size_t whySize = 0);

// Commits `count` events in one transaction, giving each its seq (written
// back into `events`) and dropping the oldest beyond the store's bound.
// Returns 0; -1 when the transaction failed (disk full, read-only): then
// nothing of it is kept, no seq was given, and `why` holds SQLite's text.
int appendEvents(EventStore &store, Event *events, int count, char *why = nullptr,
                 size_t whySize = 0);

// Reads at most `max` events with a seq above `after`, oldest first, into
// `out`; `*count` is the number read. Returns 0; -1 when the store cannot be
// opened or read (`*count` 0). Prints nothing.
int readEventsAfter(const char *path, uint64_t after, Event *out, int max, int *count);

// Notes that every event up to `seq` has been sent (the exporter's mark;
// it never goes back). Returns 0 or -1; prints nothing.
int markEventsSent(const char *path, uint64_t seq);

// Returns 0 with the store's counts, or -1 (`counts` unchanged). Prints
// nothing.
int readEventCounts(const char *path, EventCounts *counts);

// The writer -----------------------------------------------------------------------

// Called on the writer's thread with each event once it is committed, with
// its seq (the journal's copy of the event).
using EventCommitted = void (*)(const Event &event);

// What the writer is given at start.
struct EventLogStart {
    const char *path = nullptr;      // events.db
    const char *readerDb = nullptr;  // where the device address is read
    uint32_t maxEvents = 100000;
    EventCommitted committed = nullptr;  // may be null
    // The clock that paces the warning of a store that cannot be written;
    // null: the steady clock (tests hand in one they move by hand).
    std::chrono::steady_clock::time_point (*now)() = nullptr;
};

// Opens the store and starts the writer's thread. Returns 0; -1 when the
// store cannot be opened (its folder missing, unwritable): then nothing is
// printed and recordEvent does nothing for the life of the process.
int startEventLog(const EventLogStart &start);

// Hands `event` to the writer with the time now; never blocks on the disk.
// Does nothing when the log was not started. When the writer is that far
// behind (kEventLogBacklog events waiting), the event is not kept and is
// counted among the unstored ones. Thread-safe.
void recordEvent(const Event &event);
inline constexpr int kEventLogBacklog = 1024;

// Whether the log runs, and the events the writer could not commit (a
// backlog full, a store that could not be written) since the start.
bool eventLogRunning();
uint64_t unstoredEventCount();

// Waits until every event handed to the writer before the call is committed
// or given up, at most `ms` milliseconds. Returns 0, or -1 when the time ran
// out or the log does not run. For tests and an orderly end.
int flushEventLog(int ms);

// A store that cannot be written costs one warning line a minute.
inline constexpr int kEventWarningIntervalS = 60;

}  // namespace storage
