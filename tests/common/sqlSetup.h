// Setting up SQLite databases for the unit tests.
#pragma once

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace testSupport {

// Runs statements on a database, creating the file if needed; a statement
// that fails fails the test.
inline void runSql(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return;
    }
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        ADD_FAILURE() << "setup statement failed: " << (error ? error : "?") << "\n" << sql;
    sqlite3_free(error);
    sqlite3_close(db);
}

}  // namespace testSupport
