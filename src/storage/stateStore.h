// The plumbing of the stores the daemon keeps for itself under
// /var/lib/readerd (the event store, the offline cache): connections kept
// by their owner, steps that print nothing. Each caller words its own
// failure (a warning at most once a minute, a reply of 0), with SQLite's
// text taken by keepWhy.
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "storage/sqliteOwners.h"

namespace storage {

// Opens `path` with `flags` (SQLITE_OPEN_*) and a busy wait of
// `busyTimeoutMs`; nullptr when the path is null or the open failed.
SqliteDb openStateStore(const char *path, int flags, int busyTimeoutMs);

// `sql` prepared on `db`, or nullptr.
SqliteStatement prepareStatement(sqlite3 *db, const char *sql);

// Runs `sql` (statements without parameters) to its end: 0 or -1.
int executeStatements(sqlite3 *db, const char *sql);

// SQLite's text for the last failure on `db` (null: it could not be made)
// into `why`, when given.
void keepWhy(sqlite3 *db, char *why, size_t whySize);

}  // namespace storage
