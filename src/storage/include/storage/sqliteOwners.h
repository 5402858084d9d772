// Owners of SQLite's resources: each releases its connection, statement,
// error text or result table on every path. Storage's own operations are
// made of them, and so is every other program that opens storage's
// databases itself (the installer's tool, the tests).
#pragma once

#include <sqlite3.h>

#include <memory>

namespace storage {

struct SqliteCloser {
    // sqlite3_close is also what releases a connection whose open failed.
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
    void operator()(sqlite3_stmt *statement) const noexcept { sqlite3_finalize(statement); }
};
// Declare after the SqliteDb it belongs to, so it is finalised before the
// connection is closed.
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

struct SqliteTextFree {
    void operator()(char *text) const noexcept { sqlite3_free(text); }
};
using SqliteText = std::unique_ptr<char, SqliteTextFree>;

struct SqliteTableFree {
    void operator()(char **table) const noexcept { sqlite3_free_table(table); }
};
using SqliteTable = std::unique_ptr<char *, SqliteTableFree>;

}  // namespace storage
