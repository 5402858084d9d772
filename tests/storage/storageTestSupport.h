// Helpers for the storage tests: a private temporary folder, small SQLite
// set-ups and checks, and forked children that may change their own mounts
// or limits without touching the host. The shared file and capture helpers
// are brought in by name.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "sqlSetup.h"
#include "tempFiles.h"

namespace storageTest {

using testSupport::captureOutput;
using testSupport::entryExists;
using testSupport::readFile;
using testSupport::runSql;
using testSupport::writeFile;

// The storage tests' own folders.
class TempDir : public testSupport::TempDir {
public:
    TempDir() : testSupport::TempDir("readerdStorage.") {}
};

// Another connection to a database that holds a lock on it, as a backup or
// an installer's sqlite3 shell would: `begin` is what it runs ("begin
// exclusive", or "begin; select ..." for a reader's shared lock). The lock
// goes after `holdFor` when given, else when the holder goes.
class DatabaseLock {
public:
    DatabaseLock(const std::string &path, const char *begin,
                 std::chrono::milliseconds holdFor = std::chrono::milliseconds::zero())
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, begin, nullptr, nullptr, nullptr), SQLITE_OK);
        if (holdFor > std::chrono::milliseconds::zero())
            release_ = std::thread([this, holdFor] {
                std::this_thread::sleep_for(holdFor);
                sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
            });
    }
    ~DatabaseLock()
    {
        if (release_.joinable())
            release_.join();
        else
            sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    DatabaseLock(const DatabaseLock &) = delete;
    DatabaseLock &operator=(const DatabaseLock &) = delete;

private:
    sqlite3 *db_ = nullptr;
    std::thread release_;
};

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> listFolder(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(path.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first column of each row of a query, NULL shown as "NULL".
inline std::vector<std::string> queryColumn(const std::string &path, const std::string &sql)
{
    std::vector<std::string> values;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const unsigned char *text = sqlite3_column_text(statement, 0);
                values.push_back(text ? reinterpret_cast<const char *>(text) : "NULL");
            }
        } else {
            ADD_FAILURE() << "check query failed: " << sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    } else {
        ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_close(db);
    return values;
}

// Runs `body` in a forked child and gives its exit status, or -1 when it did
// not exit normally. The child may change its limits and, after
// enterPrivateMounts, its mounts; nothing of that reaches this process.
inline int runInChild(const std::function<int()> &body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Mounting needs root; the tests that mount skip without it.
inline bool canMount()
{
    return ::geteuid() == 0;
}

// In a child: a mount namespace of its own whose changes never propagate.
inline bool enterPrivateMounts()
{
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline bool mountTmpfs(const std::string &at, const char *options)
{
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
}

inline bool remountReadOnly(const std::string &at)
{
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace storageTest
