// SQLite plumbing shared by the reader settings database and the pending card
// queue: the steps every operation is made of (open, one query or one change
// under the process-wide `state::rwlock`, close), on the owners of
// storage/sqliteOwners.h.
//
// Every step prints its own failure on standard output, as SQLite words it,
// and returns -1 (or nullptr); the caller only passes the result on.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "base/base.h"
#include "storage/sqliteOwners.h"

namespace storage {

// A query's result as sqlite3_get_table gives it: a row of column names,
// then `rows` rows of `columns` values, each a text or nullptr for NULL.
struct TextTable {
    SqliteTable cells;
    int rows = 0;
    int columns = 0;

    // `row` counts from 0 for the first row of values.
    const char *value(int row, int column) const
    {
        return cells.get()[(row + 1) * columns + column];
    }
};

// How a step reports a database it cannot open. SqliteText: the
// connection's message alone and a line feed ("unable to open database
// file"). NamedFile: the file, SQLite's text and the system's reason, so that
// the log tells a missing file from one the process ran out of descriptors
// for ("Can't open database /etc/reader.db: unable to open database file
// (Too many open files)"). Silent: nothing, and queryOnce then prints no
// failure of its statement either.
enum class OpenReport { SqliteText, NamedFile, Silent };

// Each step below opens the existing database at `path` for reading and
// writing, runs its one statement and closes the database again. A missing
// file is not created: the open fails like any other, printing the line that
// `report` selects, and the step returns -1. A statement
// that meets another connection's lock (a backup, an installer's sqlite3
// shell) waits for it up to kBusyTimeoutMs before it fails.
inline constexpr int kBusyTimeoutMs = 300;

// Runs one query with sqlite3_get_table, holding the read side of
// `state::rwlock` for the query alone. On failure prints its error text and a
// line feed and returns -1; `out` is then empty. The result outlives the
// connection.
int queryOnce(const char *path, const char *sql, TextTable *out,
              OpenReport report = OpenReport::SqliteText);

// Runs one fixed change statement with sqlite3_exec, holding the write side
// of `state::rwlock` for the statement alone. On failure prints SQLite's text
// with `failure` (&kSqliteBare or &kSqliteLine of messages.h; null prints
// nothing) and returns -1. On success `changed` (when given) is the number of rows the
// statement changed.
int changeOnce(const char *path, const char *sql, const base::LogText *failure,
               int *changed = nullptr, OpenReport report = OpenReport::SqliteText);

// Prepares `sql`, which has one parameter, binds `text` to it as text, whole
// and unchanged, and runs the statement to completion holding the write side
// of `state::rwlock` for the step alone. Failures and `changed` as for
// changeOnce.
int changeWithTextOnce(const char *path, const char *sql, const char *text,
                       const base::LogText *failure, int *changed = nullptr,
                       OpenReport report = OpenReport::SqliteText);

// A decimal integer read the way the stored values are read back: leading
// white space skipped, an optional sign, then digits up to the first other
// character; no digits give 0. `fits` (when given) says whether the number
// lies within the signed 32-bit range; outside it the result is clamped to
// the nearest end of that range.
int32_t decimalValue(const char *text, bool *fits = nullptr);

}  // namespace storage
