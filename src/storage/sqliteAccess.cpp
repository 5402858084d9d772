#include "sqliteAccess.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/base.h"
#include "messages.h"
#include "state/deviceState.h"

namespace storage {

namespace {

// Scoped holds of the process-wide database lock. Each one covers exactly one
// statement; opening and closing the database stay outside.
class RwlockReadHold {
public:
    RwlockReadHold() { pthread_rwlock_rdlock(&state::rwlock); }
    ~RwlockReadHold() { pthread_rwlock_unlock(&state::rwlock); }
    RwlockReadHold(const RwlockReadHold &) = delete;
    RwlockReadHold &operator=(const RwlockReadHold &) = delete;
};

class RwlockWriteHold {
public:
    RwlockWriteHold() { pthread_rwlock_wrlock(&state::rwlock); }
    ~RwlockWriteHold() { pthread_rwlock_unlock(&state::rwlock); }
    RwlockWriteHold(const RwlockWriteHold &) = delete;
    RwlockWriteHold &operator=(const RwlockWriteHold &) = delete;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The line of a database that could not be opened, as `report` selects.
// `db` may be null when SQLite had no memory even for the connection.
void reportOpenFailure(sqlite3 *db, int rc, const char *path, OpenReport report)
{
    if (report == OpenReport::Silent)
        return;
    const char *text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (report == OpenReport::SqliteText) {
        base::log<kSqliteLine>(text);
        return;
    }
    // SQLite words every failed open() alike; the system's reason tells a
    // missing file from a process out of descriptors.
    const int systemError = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (systemError != 0)
        base::log<kOpenFailedBecause>(path, text, std::strerror(systemError));
    else
        base::log<kOpenFailed>(path, text);
}

// SQLite's text of a failed step, as `failure` words it (nothing when null).
void logFailure(const base::LogText *failure, const char *text)
{
    if (failure != nullptr)
        base::logPrintf(failure->priority, failure->format, text);
}

// Opens an existing database for reading and writing, never creating it.
// On failure prints the line that `report` selects and gives nullptr.
SqliteDb openExistingDatabase(const char *path, OpenReport report)
{
    sqlite3 *raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file stays missing: the databases
    // are provisioned with the device and never made up here.
    const int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        reportOpenFailure(db.get(), rc, path, report);
        return nullptr;
    }
    // Without it a statement that meets another process's lock fails at
    // once, and a card that was to be queued is lost.
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db;
}

}  // namespace

int queryOnce(const char *path, const char *sql, TextTable *out, OpenReport report)
{
    const SqliteDb db = openExistingDatabase(path, report);
    if (!db)
        return -1;
    char **cells = nullptr;
    char *error = nullptr;
    int rows = 0;
    int columns = 0;
    int rc;
    {
        RwlockReadHold hold;
        rc = sqlite3_get_table(db.get(), sql, &cells, &rows, &columns, &error);
    }
    SqliteTable table(cells);
    SqliteText errorText(error);
    if (rc != SQLITE_OK) {
        if (report != OpenReport::Silent)
            base::log<kSqliteLine>(errorText ? errorText.get() : sqlite3_errstr(rc));
        return -1;
    }
    out->cells = std::move(table);
    out->rows = rows;
    out->columns = columns;
    return 0;
}

int changeOnce(const char *path, const char *sql, const base::LogText *failure, int *changed,
               OpenReport report)
{
    const SqliteDb db = openExistingDatabase(path, report);
    if (!db)
        return -1;
    char *error = nullptr;
    int rc;
    {
        RwlockWriteHold hold;
        rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, &error);
    }
    SqliteText errorText(error);
    if (rc != SQLITE_OK) {
        logFailure(failure, errorText ? errorText.get() : sqlite3_errstr(rc));
        return -1;
    }
    if (changed)
        *changed = sqlite3_changes(db.get());
    return 0;
}

int changeWithTextOnce(const char *path, const char *sql, const char *text,
                       const base::LogText *failure, int *changed, OpenReport report)
{
    const SqliteDb db = openExistingDatabase(path, report);
    if (!db)
        return -1;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        logFailure(failure, sqlite3_errmsg(db.get()));
        return -1;
    }
    SqliteStatement statement(raw);
    // The text outlives the statement, so SQLite need not copy it.
    if (sqlite3_bind_text(statement.get(), 1, text, -1, SQLITE_STATIC) != SQLITE_OK) {
        logFailure(failure, sqlite3_errmsg(db.get()));
        return -1;
    }
    int rc;
    {
        RwlockWriteHold hold;
        do {
            rc = sqlite3_step(statement.get());
        } while (rc == SQLITE_ROW);
    }
    if (rc != SQLITE_DONE) {
        logFailure(failure, sqlite3_errmsg(db.get()));
        return -1;
    }
    if (changed)
        *changed = sqlite3_changes(db.get());
    return 0;
}

int32_t decimalValue(const char *text, bool *fits)
{
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const char *p = text;
    while (isBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate the magnitude only up to just past the range, so that a long
    // run of digits can neither overflow nor wrap into range.
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude <= kMax + 1)
            magnitude = magnitude * 10 + (*p - '0');
    }
    const int64_t value = negative ? -magnitude : magnitude;
    const bool inRange = value >= kMin && value <= kMax;
    if (fits)
        *fits = inRange;
    if (!inRange)
        return static_cast<int32_t>(negative ? kMin : kMax);
    return static_cast<int32_t>(value);
}

}  // namespace storage
