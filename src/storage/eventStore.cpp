// The event store: table event of events.db, one row per event, and table
// counter with the dropped count and the exporter's mark. Every function but
// the writer's opens the database, runs one transaction and closes it.
#include "storage/events.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "stateStore.h"

namespace storage {

namespace {

// Milliseconds a statement keeps trying for a lock held by another connection before it fails with
// SQLITE_BUSY.
constexpr int kStoreBusyTimeoutMs = 1000;

// seq is the rowid with AUTOINCREMENT: sqlite_sequence keeps the highest seq
// ever given, so a seq never comes again, not even once every event has
// been dropped.
constexpr const char *kCreateTables =
    "create table if not exists event("
    " seq integer primary key autoincrement, time_ms integer not null, kind text not null,"
    " device integer not null, card text not null, light integer not null,"
    " relay integer not null, check_ms integer not null, error text not null,"
    " subject text not null, source text not null, client text not null default '');"
    "create table if not exists counter(name text primary key, value integer not null);"
    "insert or ignore into counter values('dropped', 0), ('sent', 0);";

// A store made before events carried the client's certificate subject gets
// the column, empty in its older events.
constexpr const char *kHasClientColumn =
    "select count(*) from pragma_table_info('event') where name = 'client';";
// SQLite adds a `not null` column to an existing table only with a default that is not null.
constexpr const char *kAddClientColumn =
    "alter table event add column client text not null default '';";

// seq is not in the list, so SQLite assigns it; insertEvent reads it back.
constexpr const char *kInsertEvent =
    "insert into event(time_ms, kind, device, card, light, relay, check_ms, error, subject,"
    " source, client) values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);";
constexpr const char *kDropOldest = "delete from event where seq <= ?1;";
constexpr const char *kCountDropped =
    "update counter set value = value + ?1 where name = 'dropped';";
constexpr const char *kSelectAfter =
    "select seq, time_ms, kind, device, card, light, relay, check_ms, error, subject, source,"
    " client from event where seq > ?1 order by seq limit ?2;";
// max keeps the mark from moving back: with 40 stored, marking 25 leaves 40.
constexpr const char *kMarkSent = "update counter set value = max(value, ?1) where name = 'sent';";
// The last seq comes from sqlite_sequence and not from the event table, so it stays right after
// events are dropped. Before the first insert there is no row for it, and ifnull makes that 0.
constexpr const char *kSelectCounts =
    "select (select ifnull(max(seq), 0) from sqlite_sequence where name = 'event'),"
    " (select value from counter where name = 'sent'), (select count(*) from event),"
    " (select value from counter where name = 'dropped');";

// Indexed by the number of the EventKind, so the order here must follow the enum. The names are
// also what the store holds: after a change to one, kindNamed no longer recognises rows written
// under the old name.
constexpr const char *kKindNames[] = {
    "granted",          "refused",         "queued",          "lost",
    "retry_granted",    "retry_refused",   "started",         "reader_silent",
    "reader_back",      "service_down",    "service_up",      "management",
    "settings_changed", "granted_offline", "offline_cleared",
};
constexpr size_t kKindCount = sizeof kKindNames / sizeof kKindNames[0];

// Runs the batch's one prepared statement for one event. The reset comes first because SQLite
// refuses new bindings on a statement that has been stepped and not reset; on the first event it
// does nothing.
int insertEvent(sqlite3 *db, sqlite3_stmt *insert, Event *event)
{
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, event->timeMs);
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the event's texts must
    // stay unchanged until the step below is done.
    sqlite3_bind_text(insert, 2, eventKindName(event->kind), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 3, event->device);
    sqlite3_bind_text(insert, 4, event->card, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 5, event->light);
    sqlite3_bind_int(insert, 6, event->relay);
    sqlite3_bind_int(insert, 7, event->checkMs);
    sqlite3_bind_text(insert, 8, event->error, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, event->subject, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 10, event->source, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 11, event->client, -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE)
        return -1;
    // Known before the commit, so provisional: appendEvents sets it back to 0 if the batch fails.
    event->seq = static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
    return 0;
}

// Drops every event `maxEvents` or more below `newest`, and counts them.
int dropOldest(sqlite3 *db, uint64_t newest, uint32_t maxEvents)
{
    // Also keeps the unsigned subtraction below from wrapping. With newest 1050 and maxEvents 1000
    // the limit is 50, so seqs 51 to 1050 stay.
    if (newest <= maxEvents)
        return 0;
    const SqliteStatement drop = prepareStatement(db, kDropOldest);
    if (!drop)
        return -1;
    sqlite3_bind_int64(drop.get(), 1, static_cast<sqlite3_int64>(newest - maxEvents));
    if (sqlite3_step(drop.get()) != SQLITE_DONE)
        return -1;
    // Read before the next statement, since the counter update would replace this number with its
    // own.
    const int dropped = sqlite3_changes(db);
    if (dropped == 0)
        return 0;
    // Runs in the caller's transaction, so the deletion and its count are committed or rolled back
    // together.
    const SqliteStatement count = prepareStatement(db, kCountDropped);
    if (!count)
        return -1;
    sqlite3_bind_int(count.get(), 1, dropped);
    return sqlite3_step(count.get()) == SQLITE_DONE ? 0 : -1;
}

// Gives an empty text for NULL. The pointer belongs to SQLite and holds only until the statement
// is stepped, reset or finalised, so the text must be used or copied before that.
const char *columnText(sqlite3_stmt *row, int column)
{
    const unsigned char *text = sqlite3_column_text(row, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// A name that is not in the table comes back as `started`, so the row is still returned.
EventKind kindNamed(const char *name)
{
    for (size_t i = 0; i < kKindCount; ++i)
        if (std::strcmp(name, kKindNames[i]) == 0)
            return static_cast<EventKind>(i);
    return EventKind::started;
}

// The column numbers follow the select list of kSelectAfter; a change of order there must be made
// here too.
void readRow(sqlite3_stmt *row, Event *event)
{
    *event = Event{};
    event->seq = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
    event->timeMs = sqlite3_column_int64(row, 1);
    event->kind = kindNamed(columnText(row, 2));
    event->device = sqlite3_column_int(row, 3);
    setEventText(event->card, columnText(row, 4));
    event->light = sqlite3_column_int(row, 5);
    event->relay = sqlite3_column_int(row, 6);
    event->checkMs = sqlite3_column_int(row, 7);
    setEventText(event->error, columnText(row, 8));
    setEventText(event->subject, columnText(row, 9));
    setEventText(event->source, columnText(row, 10));
    setEventText(event->client, columnText(row, 11));
}

int addClientColumn(sqlite3 *db)
{
    // `create table if not exists` leaves an older table as it is, hence this check. It gives 1
    // once the column is there, so repeated opens change nothing.
    const SqliteStatement has = prepareStatement(db, kHasClientColumn);
    if (!has || sqlite3_step(has.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(has.get(), 0) == 1 ? 0 : executeStatements(db, kAddClientColumn);
}

}  // namespace

// A number beyond the table gives "unknown" and does not read past its end.
const char *eventKindName(EventKind kind)
{
    const auto i = static_cast<size_t>(kind);
    return i < kKindCount ? kKindNames[i] : "unknown";
}

// Writes UTC with milliseconds: 1500 becomes 1970-01-01T00:00:01.500Z. That is 24 characters, so
// `out` needs 25 bytes for a four-digit year.
int formatEventTime(int64_t timeMs, char *out, size_t size)
{
    const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return -1;
    char whole[24];
    if (std::strftime(whole, sizeof whole, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
        return -1;
    const int written =
        std::snprintf(out, size, "%s.%03dZ", whole, static_cast<int>(timeMs % 1000));
    // snprintf returns the length the whole text needs, so a value of `size` or more means it was
    // cut.
    return written > 0 && static_cast<size_t>(written) < size ? 0 : -1;
}

void setEventText(char *field, size_t size, const char *text)
{
    if (size == 0)
        return;
    // A longer text is cut to size - 1 bytes and still terminated; null is stored as an empty
    // text.
    std::snprintf(field, size, "%s", text != nullptr ? text : "");
}

int openEventStore(const char *path, uint32_t maxEvents, EventStore *store, char *why,
                   size_t whySize)
{
    // A limit of 0 is refused: dropOldest would then delete each batch as soon as it was inserted.
    if (path == nullptr || store == nullptr || maxEvents == 0)
        return -1;
    sqlite3 *raw = nullptr;
    const int opened =
        sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before the check, because SQLite usually gives a handle even when opening fails; it
    // holds the error message and still has to be closed.
    SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        keepWhy(db.get(), why, whySize);
        return -1;
    }
    sqlite3_busy_timeout(db.get(), kStoreBusyTimeoutMs);
    // WAL: a reader (CMD_GetEvents, the exporter) never waits for the
    // writer; full syncs: a commit is on the disk before the next event,
    // so a power cut loses no committed event.
    const SqliteStatement mode = prepareStatement(db.get(), "pragma journal_mode=wal;");
    const bool walSet = mode && sqlite3_step(mode.get()) == SQLITE_ROW &&
                        std::strcmp(columnText(mode.get(), 0), "wal") == 0;
    // The order matters: the tables must exist before addClientColumn looks for its column, as
    // altering a missing table fails.
    if (!walSet || executeStatements(db.get(), "pragma synchronous=full;") != 0 ||
        executeStatements(db.get(), kCreateTables) != 0 || addClientColumn(db.get()) != 0) {
        keepWhy(db.get(), why, whySize);
        return -1;
    }
    // `store` is touched only from here on, so a failed open leaves it as it was.
    store->db = std::move(db);
    store->maxEvents = maxEvents;
    return 0;
}

// Stores the batch in one transaction, all of it or nothing, and fills in each event's seq. One
// commit covers the whole batch, so its cost is shared by the events.
int appendEvents(EventStore &store, Event *events, int count, char *why, size_t whySize)
{
    sqlite3 *db = store.db.get();
    if (db == nullptr || events == nullptr || count < 0)
        return -1;
    // `immediate` takes the write lock now, so waiting for another writer, such as markEventsSent,
    // happens here and not halfway through the batch.
    if (executeStatements(db, "begin immediate;") != 0) {
        keepWhy(db, why, whySize);
        return -1;
    }
    const SqliteStatement insert = prepareStatement(db, kInsertEvent);
    bool ok = static_cast<bool>(insert);
    for (int i = 0; ok && i < count; ++i)
        ok = insertEvent(db, insert.get(), &events[i]) == 0;
    // Seqs rise within the batch, so the last event's is the newest.
    if (ok && count > 0)
        ok = dropOldest(db, events[count - 1].seq, store.maxEvents) == 0;
    if (ok)
        ok = executeStatements(db, "commit;") == 0;
    if (ok)
        return 0;
    // Before the rollback, since a later call on the connection replaces its error message.
    keepWhy(db, why, whySize);
    executeStatements(db, "rollback;");
    // The rollback also takes back the sequence, so these seqs may be given to other events later.
    for (int i = 0; i < count; ++i)
        events[i].seq = 0;
    return -1;
}

// Reads up to `max` events in rising seq; passing the last seq received as `after` gets the next
// page. On failure `count` stays 0, though `out` may already hold some rows.
int readEventsAfter(const char *path, uint64_t after, Event *out, int max, int *count)
{
    if (count == nullptr || out == nullptr || max < 0)
        return -1;
    *count = 0;
    const SqliteDb db = openStateStore(path, SQLITE_OPEN_READONLY, kStoreBusyTimeoutMs);
    if (!db)
        return -1;
    const SqliteStatement select = prepareStatement(db.get(), kSelectAfter);
    if (!select)
        return -1;
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(after));
    sqlite3_bind_int(select.get(), 2, max);
    int read = 0;
    // Starts as SQLITE_ROW so that a `max` of 0, which never steps, still counts as success.
    int rc = SQLITE_ROW;
    while (read < max && (rc = sqlite3_step(select.get())) == SQLITE_ROW)
        readRow(select.get(), &out[read++]);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return -1;
    *count = read;
    return 0;
}

int markEventsSent(const char *path, uint64_t seq)
{
    const SqliteDb db = openStateStore(path, SQLITE_OPEN_READWRITE, kStoreBusyTimeoutMs);
    if (!db)
        return -1;
    const SqliteStatement mark = prepareStatement(db.get(), kMarkSent);
    if (!mark)
        return -1;
    sqlite3_bind_int64(mark.get(), 1, static_cast<sqlite3_int64>(seq));
    // Also succeeds when the stored mark was already higher and stays unchanged.
    return sqlite3_step(mark.get()) == SQLITE_DONE ? 0 : -1;
}

int readEventCounts(const char *path, EventCounts *counts)
{
    if (counts == nullptr)
        return -1;
    const SqliteDb db = openStateStore(path, SQLITE_OPEN_READONLY, kStoreBusyTimeoutMs);
    if (!db)
        return -1;
    // One statement for all four numbers, so they come from the same state of the database even
    // while the writer commits.
    const SqliteStatement select = prepareStatement(db.get(), kSelectCounts);
    if (!select || sqlite3_step(select.get()) != SQLITE_ROW)
        return -1;
    counts->lastSeq = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 0));
    counts->sentSeq = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 1));
    counts->kept = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 2));
    counts->dropped = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 3));
    return 0;
}

}  // namespace storage
