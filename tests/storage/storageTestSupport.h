// Helpers for the storage tests: a private temporary folder, capture of what
// the code under test prints on standard output, small SQLite set-ups, and
// forked children that may change their own mounts or limits without
// touching the host.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

namespace storage_test {

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/readerdStorage.XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            path_ = pattern;
        else
            ADD_FAILURE() << "mkdtemp failed";
    }
    ~TempDir()
    {
        if (!path_.empty())
            ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        ::remove(path);
        return 0;
    }
    std::string path_;
};

inline bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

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

// Runs `body` with file descriptor 1 sent to a file, and gives everything
// printed on standard output meanwhile.
inline std::string captureStdout(const std::function<void()> &body, const std::string &scratch)
{
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    body();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string printed = readFile(scratch);
    ::unlink(scratch.c_str());
    return printed;
}

// Runs statements on a database, creating the file if needed.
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
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline bool mountTmpfs(const std::string &at, const char *options)
{
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
}

inline bool remountReadOnly(const std::string &at)
{
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace storage_test
