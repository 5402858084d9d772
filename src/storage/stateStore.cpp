/*
 * Wraps the SQLite C calls so that raw handles go straight into owners and a failure comes back as
 * nullptr or -1, with nothing printed.
 */
#include "stateStore.h"

#include <cstdio>

namespace storage {

SqliteDb openStateStore(const char *path, int flags, int busyTimeoutMs)
{
    if (path == nullptr)
        return nullptr;
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(path, &raw, flags, nullptr);
    // sqlite3_open_v2 usually hands back a connection even when it fails, so ownership is taken
    // before the result is checked and the early return still releases it.
    SqliteDb db(raw);
    if (opened != SQLITE_OK)
        return nullptr;
    sqlite3_busy_timeout(db.get(), busyTimeoutMs);
    return db;
}

SqliteStatement prepareStatement(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return SqliteStatement(raw);
}

int executeStatements(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

void keepWhy(sqlite3 *db, char *why, size_t whySize)
{
    if (why != nullptr && whySize > 0)
        std::snprintf(why, whySize, "%s", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace storage
