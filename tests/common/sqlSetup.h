// Setting up SQLite databases for the unit tests.
#pragma once

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "storage/sqliteOwners.h"

namespace testSupport {

// Runs statements on a database, creating the file if needed; a statement
// that fails fails the test.
inline void runSql(const std::string &path, const std::string &sql)
{
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open(path.c_str(), &raw);
    const storage::SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db.get());
        return;
    }
    char *rawError = nullptr;
    const int ran = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &rawError);
    const storage::SqliteText error(rawError);
    if (ran != SQLITE_OK)
        ADD_FAILURE() << "setup statement failed: " << (error ? error.get() : "?") << "\n" << sql;
}

}  // namespace testSupport
