// The reader settings database on real SQLite files: what each read gives for
// the stored values, what the updates store, and the failures with SQLite's
// own texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "storage/schema.h"
#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

constexpr const char *kSchema = storage::kReaderInfoSchema;
constexpr int32_t kUntouchedAddr = 4711;
constexpr char kUntouchedUrl = 'Z';

class ReaderDb : public ::testing::Test {
protected:
    std::string path() const { return dir.file("reader.db"); }
    std::string printed(const std::function<void()> &body)
    {
        return captureOutput(STDOUT_FILENO, body, dir.file("stdout"));
    }
    void provision(const std::string &rows) { runSql(path(), std::string(kSchema) + rows); }
    std::vector<std::string> column(const std::string &sql) { return queryColumn(path(), sql); }

    TempDir dir;
};

// What the three reads give; a failed read leaves its outputs untouched.
struct Reads {
    int devRc = 0;
    int32_t devAddr = kUntouchedAddr;
    int urlRc = 0;
    std::string url;
    int bothRc = 0;
};

Reads readAll(const std::string &path)
{
    Reads reads;
    std::vector<char> url(1024, kUntouchedUrl);
    reads.devRc = storage::readDevAddr(path.c_str(), &reads.devAddr);
    reads.urlRc = storage::readUrlConfig(path.c_str(), url.data(), url.size());
    reads.url = reads.urlRc == 0 ? std::string(url.data()) : std::string(url.data(), 1);

    int32_t both = kUntouchedAddr;
    std::vector<char> bothUrl(256, kUntouchedUrl);
    reads.bothRc =
        storage::read_DevAddr_Url_Config(path.c_str(), &both, bothUrl.data(), bothUrl.size());
    if (reads.bothRc == 0) {
        EXPECT_EQ(both, reads.devAddr);
        EXPECT_EQ(std::string(bothUrl.data()), reads.url);
    } else {
        EXPECT_EQ(both, kUntouchedAddr);
        EXPECT_EQ(bothUrl[0], kUntouchedUrl);
    }
    return reads;
}

struct ReadCase {
    const char *name;
    std::string rows;
    Reads expected;
};

// Test listings show a row by its name.
void PrintTo(const ReadCase &row, std::ostream *os)
{
    *os << row.name;
}

const std::string kUrl = "https://gate.example.com:8443/ws/AccessGate";

const ReadCase kReadCases[] = {
    {"RowOne", "insert into readerInfo values(1, 7, '" + kUrl + "');", {0, 7, 0, kUrl, 0}},
    {"NoRowOne",
     "insert into readerInfo values(2, 7, '" + kUrl + "');",
     {-1, kUntouchedAddr, -1, std::string(1, kUntouchedUrl), -1}},
    {"EmptyTable", "", {-1, kUntouchedAddr, -1, std::string(1, kUntouchedUrl), -1}},
    {"NullUrl",
     "insert into readerInfo values(1, 7, NULL);",
     {0, 7, -1, std::string(1, kUntouchedUrl), -1}},
    {"NullDevAddr",
     "insert into readerInfo values(1, NULL, '" + kUrl + "');",
     {-1, kUntouchedAddr, 0, kUrl, -1}},
    {"EmptyUrl", "insert into readerInfo values(1, 7, '');", {0, 7, 0, "", 0}},
    {"DigitsThenLetters", "insert into readerInfo values(1, '12abc', 'u');", {0, 12, 0, "u", 0}},
    {"NoDigits", "insert into readerInfo values(1, 'abc', 'u');", {0, 0, 0, "u", 0}},
    {"SpaceAndSign", "insert into readerInfo values(1, '  -3x', 'u');", {0, -3, 0, "u", 0}},
    {"Real", "insert into readerInfo values(1, 7.9, 'u');", {0, 7, 0, "u", 0}},
    // Beyond the 32-bit range: the nearest end, never a wrapped value.
    {"TooLarge", "insert into readerInfo values(1, 99999999999, 'u');", {0, 2147483647, 0, "u", 0}},
    {"TooSmall",
     "insert into readerInfo values(1, '-99999999999999999999999x', 'u');",
     {0, -2147483647 - 1, 0, "u", 0}},
};

class ReaderDbRead : public ReaderDb, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReaderDbRead, GivesRowOneOrFailsSilently)
{
    provision(GetParam().rows);
    Reads reads;
    EXPECT_EQ(printed([&] { reads = readAll(path()); }), "");
    const Reads &want = GetParam().expected;
    EXPECT_EQ(reads.devRc, want.devRc);
    EXPECT_EQ(reads.devAddr, want.devAddr);
    EXPECT_EQ(reads.urlRc, want.urlRc);
    EXPECT_EQ(reads.url, want.url);
    EXPECT_EQ(reads.bothRc, want.bothRc);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReaderDbRead, ::testing::ValuesIn(kReadCases),
                         [](const auto &info) { return std::string(info.param.name); });

class ReaderDbDevAddr : public ReaderDb, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ReaderDbDevAddr, StoredAndReadBack)
{
    provision("insert into readerInfo values(1, 7, 'u');");
    ASSERT_EQ(storage::writeDevAddr(path().c_str(), GetParam()), 0);
    int32_t devAddr = 0;
    ASSERT_EQ(storage::readDevAddr(path().c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, GetParam());
    EXPECT_EQ(column("select typeof(devAddr) from readerInfo"),
              std::vector<std::string>{"integer"});
}

INSTANTIATE_TEST_SUITE_P(Values, ReaderDbDevAddr,
                         ::testing::Values(-3, 0, 1, std::numeric_limits<int32_t>::max(),
                                           std::numeric_limits<int32_t>::min()));

class ReaderDbUrl : public ReaderDb, public ::testing::WithParamInterface<std::string> {};

TEST_P(ReaderDbUrl, StoredVerbatimAndReadBack)
{
    provision("insert into readerInfo values(1, 7, 'old');");
    ASSERT_EQ(storage::writeUrlConfig(path().c_str(), GetParam().c_str()), 0);
    std::vector<char> url(1024, 0);
    ASSERT_EQ(storage::readUrlConfig(path().c_str(), url.data(), url.size()), 0);
    EXPECT_EQ(std::string(url.data()), GetParam());
    EXPECT_EQ(column("select devAddr from readerInfo"), std::vector<std::string>{"7"});
}

INSTANTIATE_TEST_SUITE_P(Urls, ReaderDbUrl,
                         ::testing::Values("https://h/a'b", "https://h/x';drop table readerInfo;--",
                                           "https://h/\";update readerInfo set devAddr=0;", "",
                                           "%s%n%d",
                                           "https://gate.example/" + std::string(255 - 21, 'p')));

// An update that found no row 1 stored nothing, and says so: the installer
// gets reply 0, not a success.
TEST_F(ReaderDb, UpdatesWithoutRowOneFailAndChangeNothing)
{
    provision("insert into readerInfo values(2, 5, 'two');");
    int rcAddr = -2;
    int rcUrl = -2;
    const std::string line = path() + ": table readerInfo has no row 1, nothing stored\n";
    EXPECT_EQ(printed([&] {
                  rcAddr = storage::writeDevAddr(path().c_str(), 9);
                  rcUrl = storage::writeUrlConfig(path().c_str(), "https://new");
              }),
              line + line);
    EXPECT_EQ(rcAddr, -1);
    EXPECT_EQ(rcUrl, -1);
    EXPECT_EQ(column("select id || ',' || devAddr || ',' || serverUrl from readerInfo"),
              std::vector<std::string>{"2,5,two"});
}

// Every reader can hold what writeUrlConfig stores; a longer URL is refused
// and the stored one stays.
TEST_F(ReaderDb, UrlLongerThanEveryReaderCanHoldIsRefused)
{
    provision("insert into readerInfo values(1, 7, 'old');");
    const std::string tooLong(storage::kServerUrlMaxLength + 1, 'u');
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = storage::writeUrlConfig(path().c_str(), tooLong.c_str()); }), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(column("select serverUrl from readerInfo"), std::vector<std::string>{"old"});
}

// A user part in an http:// URL would go out in clear, as the SOAP runtime's
// Authorization: Basic header; over https:// it travels inside TLS. The
// runtime takes any '@' after the scheme as the end of a user part.
struct PasswordCase {
    const char *name;
    const char *url;
    bool inClear;
};

// Test listings show a row by its name.
void PrintTo(const PasswordCase &row, std::ostream *os)
{
    *os << row.name;
}

const PasswordCase kPasswordCases[] = {
    {"HttpUserAndPassword", "http://reader:secret@gate.example/ws", true},
    {"HttpUserOnly", "http://reader@gate.example:8080/ws", true},
    {"SchemeInCapitals", "HTTP://reader:secret@gate.example/ws", true},
    {"AtInThePath", "http://gate.example/ws/reader@site", true},
    {"AtInTheQuery", "http://gate.example/ws?owner=a@b", true},
    {"HttpWithoutUser", "http://gate.example:8080/ws/AccessGate", false},
    {"HttpsUserAndPassword", "https://reader:secret@gate.example/ws", false},
    {"HttpsInCapitals", "HTTPS://reader@gate.example/ws", false},
    {"NotAUrl", "reader:secret@gate.example", false},
    {"Empty", "", false},
};

class ReaderDbPassword : public ReaderDb, public ::testing::WithParamInterface<PasswordCase> {};

// Stored only when no password would go out in clear; a refused URL leaves
// the stored one in force.
TEST_P(ReaderDbPassword, StoredOnlyWhenNoPasswordGoesOutInClear)
{
    const PasswordCase &c = GetParam();
    EXPECT_EQ(storage::sendsPasswordInClear(c.url), c.inClear);
    provision("insert into readerInfo values(1, 7, 'https://old');");
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = storage::writeUrlConfig(path().c_str(), c.url); }), "");
    EXPECT_EQ(rc, c.inClear ? -1 : 0);
    EXPECT_EQ(column("select serverUrl from readerInfo"),
              std::vector<std::string>{c.inClear ? "https://old" : c.url});
}

// One stored before the rule, or by other means: the access check's read
// refuses it with a line naming the file, so that no check sends the
// password; the management read still shows it to the installer.
TEST_P(ReaderDbPassword, StoredOneIsNotUsedForTheCheck)
{
    const PasswordCase &c = GetParam();
    provision("insert into readerInfo values(1, 7, '" + std::string(c.url) + "');");
    int32_t devAddr = kUntouchedAddr;
    std::vector<char> url(256, kUntouchedUrl);
    int rc = -2;
    const std::string out = printed([&] {
        rc = storage::read_DevAddr_Url_Config(path().c_str(), &devAddr, url.data(), url.size());
    });
    if (c.inClear) {
        EXPECT_EQ(out, path() + ": serverUrl of row 1 is an http:// URL with a user part, whose "
                                "password would be sent in clear: not used\n");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(devAddr, kUntouchedAddr);
        EXPECT_EQ(url[0], kUntouchedUrl);
    } else {
        EXPECT_EQ(out, "");
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(url.data()), c.url);
    }
    std::vector<char> shown(1024, 0);
    EXPECT_EQ(storage::readUrlConfig(path().c_str(), shown.data(), shown.size()), 0);
    EXPECT_EQ(std::string(shown.data()), c.url);
}

INSTANTIATE_TEST_SUITE_P(Urls, ReaderDbPassword, ::testing::ValuesIn(kPasswordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// With the process out of descriptors the database cannot be opened: the
// line names the file and the reason, so the log does not pass the check's
// fall-back to the built-in endpoint off as a setting. Runs in a child, whose
// limit and descriptors are its own.
TEST_F(ReaderDb, OpenWithoutADescriptorLeftNamesTheFileAndTheReason)
{
    provision("insert into readerInfo values(1, 7, 'https://gate.example/ws');");
    const std::string db = path();
    const int status = runInChild([&] {
        const struct rlimit low = {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return 10;
        std::string report;
        const std::string out = captureOutput(
            STDOUT_FILENO,
            [&] {
                std::vector<int> held;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                    held.push_back(fd);
                int32_t devAddr = kUntouchedAddr;
                char url[256] = {};
                report = std::to_string(
                    storage::read_DevAddr_Url_Config(db.c_str(), &devAddr, url, sizeof url));
                report += " " + std::to_string(devAddr);
                for (const int fd : held)
                    ::close(fd);
            },
            dir.file("stdout"));
        writeFile(dir.file("report"), report);
        writeFile(dir.file("report.stdout"), out);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("report")), "-1 " + std::to_string(kUntouchedAddr));
    EXPECT_EQ(readFile(dir.file("report.stdout")),
              "Can't open database " + db +
                  ": unable to open database file (Too many open files)\n");
}

// A URL stored by other means may still be longer than a caller's buffer: the
// read fails and writes nothing. Buffers are exactly `size` bytes, so a write
// past them would be caught by AddressSanitizer.
struct BufferCase {
    const char *name;
    size_t stored;
    size_t size;
    int rc;
};

// Test listings show a row by its name.
void PrintTo(const BufferCase &row, std::ostream *os)
{
    *os << row.name;
}

class ReaderDbBuffer : public ReaderDb, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(ReaderDbBuffer, ReadNeverPassesTheBuffer)
{
    const std::string url(GetParam().stored, 'u');
    provision("insert into readerInfo values(1, 7, '" + url + "');");
    const size_t size = GetParam().size;
    std::vector<char> one(size, kUntouchedUrl);
    std::vector<char> both(size, kUntouchedUrl);
    int32_t devAddr = kUntouchedAddr;
    int rcOne = -2;
    int rcBoth = -2;
    EXPECT_EQ(printed([&] {
                  rcOne = storage::readUrlConfig(path().c_str(), one.data(), one.size());
                  rcBoth = storage::read_DevAddr_Url_Config(path().c_str(), &devAddr, both.data(),
                                                            both.size());
              }),
              "");
    EXPECT_EQ(rcOne, GetParam().rc);
    EXPECT_EQ(rcBoth, GetParam().rc);
    if (GetParam().rc == 0) {
        EXPECT_EQ(std::string(one.data()), url);
        EXPECT_EQ(std::string(both.data()), url);
        EXPECT_EQ(devAddr, 7);
    } else {
        EXPECT_EQ(std::string(one.begin(), one.end()), std::string(size, kUntouchedUrl));
        EXPECT_EQ(std::string(both.begin(), both.end()), std::string(size, kUntouchedUrl));
        EXPECT_EQ(devAddr, kUntouchedAddr);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReaderDbBuffer,
                         ::testing::Values(BufferCase{"Url255In256", 255, 256, 0},
                                           BufferCase{"Url256In256", 256, 256, -1},
                                           BufferCase{"Url300In256", 300, 256, -1},
                                           BufferCase{"Url1023In1024", 1023, 1024, 0},
                                           BufferCase{"Url1024In1024", 1024, 1024, -1},
                                           BufferCase{"EmptyUrlIn1", 0, 1, 0},
                                           BufferCase{"Url1In1", 1, 1, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- failures, with SQLite's own texts ------------------------------------------

// The five operations, each giving its result.
struct Operation {
    const char *name;
    bool bare;  // the URL's update prints its error without a line feed
    std::function<int(const char *path)> run;
};

// Test listings show a row by its name.
void PrintTo(const Operation &row, std::ostream *os)
{
    *os << row.name;
}

const Operation kOperations[] = {
    {"readDevAddr", false,
     [](const char *p) {
         int32_t v = 0;
         return storage::readDevAddr(p, &v);
     }},
    {"writeDevAddr", false, [](const char *p) { return storage::writeDevAddr(p, 3); }},
    {"readUrlConfig", false,
     [](const char *p) {
         char url[1024] = {};
         return storage::readUrlConfig(p, url, sizeof url);
     }},
    {"writeUrlConfig", true, [](const char *p) { return storage::writeUrlConfig(p, "https://x"); }},
    {"read_DevAddr_Url_Config", false,
     [](const char *p) {
         int32_t v = 0;
         char url[256] = {};
         return storage::read_DevAddr_Url_Config(p, &v, url, sizeof url);
     }},
};

class ReaderDbFailure : public ReaderDb, public ::testing::WithParamInterface<Operation> {};

TEST_P(ReaderDbFailure, MissingFileIsReportedAndNotCreated)
{
    int rc = 0;
    // An open failure is a line on every path, updates included, that names
    // the file and the system's reason.
    EXPECT_EQ(printed([&] { rc = GetParam().run(path().c_str()); }),
              "Can't open database " + path() +
                  ": unable to open database file (No such file or directory)\n");
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(entryExists(path()));
}

TEST_P(ReaderDbFailure, MissingTableIsReportedAndNotCreated)
{
    runSql(path(), "create table other(x);");
    int rc = 0;
    const std::string text = "no such table: readerInfo";
    EXPECT_EQ(printed([&] { rc = GetParam().run(path().c_str()); }),
              GetParam().bare ? text : text + "\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(column("select name from sqlite_master"), std::vector<std::string>{"other"});
}

TEST_P(ReaderDbFailure, FileThatIsNoDatabase)
{
    writeFile(path(), std::string(4096, 'x'));
    int rc = 0;
    const std::string text = "file is not a database";
    EXPECT_EQ(printed([&] { rc = GetParam().run(path().c_str()); }),
              GetParam().bare ? text : text + "\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(readFile(path()), std::string(4096, 'x'));
}

// A statement that meets another connection's lock waits for it a bounded
// time: a lock held longer fails it with SQLite's text, one released sooner
// costs nothing.
TEST_P(ReaderDbFailure, LockHeldBeyondTheBusyTimeFails)
{
    provision("insert into readerInfo values(1, 7, 'u');");
    DatabaseLock holder(path(), "begin exclusive");
    int rc = 0;
    const std::string text = "database is locked";
    EXPECT_EQ(printed([&] { rc = GetParam().run(path().c_str()); }),
              GetParam().bare ? text : text + "\n");
    EXPECT_EQ(rc, -1);
}

TEST_P(ReaderDbFailure, LockReleasedWithinTheBusyTimeIsWaitedFor)
{
    provision("insert into readerInfo values(1, 7, 'u');");
    DatabaseLock holder(path(), "begin exclusive", std::chrono::milliseconds(100));
    int rc = -1;
    EXPECT_EQ(printed([&] { rc = GetParam().run(path().c_str()); }), "");
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, ReaderDbFailure, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

// A read-only database: the reads still work, each update fails with SQLite's
// text and changes nothing. The device address's text ends its line, so the
// next line is not glued to it; the URL's keeps its bare form.
TEST_F(ReaderDb, UpdateOfAReadOnlyFileFailsAndChangesNothing)
{
    if (!canMount())
        GTEST_SKIP() << "needs root to mount";
    const std::string at = dir.file("ro");
    const std::string db = at + "/reader.db";
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    const int status = runInChild([&] {
        if (!enterPrivateMounts() || !mountTmpfs(at, "size=1m"))
            return 10;
        runSql(db, std::string(kSchema) + "insert into readerInfo values(1, 7, 'u');");
        if (!remountReadOnly(at))
            return 11;
        std::string report;
        const std::string out = captureOutput(
            STDOUT_FILENO,
            [&] {
                report += std::to_string(storage::writeDevAddr(db.c_str(), 9)) + " ";
                report += std::to_string(storage::writeUrlConfig(db.c_str(), "https://new")) + " ";
                std::printf("next line\n");
            },
            dir.file("stdout"));
        int32_t devAddr = 0;
        char url[256] = {};
        report += std::to_string(
                      storage::read_DevAddr_Url_Config(db.c_str(), &devAddr, url, sizeof url)) +
                  " ";
        report += std::to_string(devAddr) + " " + url;
        writeFile(dir.file("report"), report);
        writeFile(dir.file("report.stdout"), out);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("report")), "-1 -1 0 7 u");
    EXPECT_EQ(
        readFile(dir.file("report.stdout")),
        "attempt to write a readonly database\nattempt to write a readonly databasenext line\n");
}

TEST_F(ReaderDb, MissingArgumentsFailWithoutTouchingTheDatabase)
{
    int32_t devAddr = 0;
    char url[8] = {};
    EXPECT_EQ(storage::readDevAddr(nullptr, &devAddr), -1);
    EXPECT_EQ(storage::readDevAddr(path().c_str(), nullptr), -1);
    EXPECT_EQ(storage::readUrlConfig(path().c_str(), nullptr, 8), -1);
    EXPECT_EQ(storage::readUrlConfig(path().c_str(), url, 0), -1);
    EXPECT_EQ(storage::writeUrlConfig(path().c_str(), nullptr), -1);
    EXPECT_EQ(storage::read_DevAddr_Url_Config(path().c_str(), nullptr, url, sizeof url), -1);
    EXPECT_FALSE(entryExists(path()));
}

}  // namespace

// The access check's settings, kept between checks. A lock another
// connection holds shows whether a call read the database: a read meets it
// and fails after the busy time with SQLite's text, the kept values do not.
class KeptSettings : public ReaderDb {
protected:
    struct Read {
        int rc = -2;
        int32_t devAddr = kUntouchedAddr;
        std::string url;
        std::string printed;
    };
    Read read()
    {
        Read r;
        char url[256] = {};
        r.printed = printed([&] {
            r.rc =
                storage::readKeptReaderSettings(path().c_str(), &kept, &r.devAddr, url, sizeof url);
        });
        r.url = url;
        return r;
    }
    // As on a board provisioned long ago: the last write well past the
    // settling time.
    void age(const std::string &file)
    {
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        const struct timespec past[2] = {{now.tv_sec - 10, 0}, {now.tv_sec - 10, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0) << file;
    }

    storage::KeptReaderSettings kept;
};

TEST_F(KeptSettings, ReadOnceWhileTheDatabaseIsUnchangedAndAgainAtEachChange)
{
    for (const char *mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        std::remove(path().c_str());
        provision(std::string("pragma journal_mode=") + mode +
                  ";insert into readerInfo values(1, 7, 'https://a.example/ws');");
        age(path());
        Read first = read();
        EXPECT_EQ(first.rc, 0);
        EXPECT_EQ(first.devAddr, 7);
        EXPECT_EQ(first.url, "https://a.example/ws");
        if (std::string(mode) == "delete") {  // a WAL database's readers pass a writer's lock
            DatabaseLock holder(path(), "begin exclusive");
            Read kept = read();
            EXPECT_EQ(kept.rc, 0) << "unchanged: not read again";
            EXPECT_EQ(kept.printed, "");
            EXPECT_EQ(kept.url, "https://a.example/ws");
        }
        // Another connection changes both; in WAL mode it stays open, so its
        // commit is still in the log only.
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other,
                               "update readerInfo set devAddr=8, serverUrl='https://b.example/ws'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        Read changed = read();
        EXPECT_EQ(changed.rc, 0);
        EXPECT_EQ(changed.devAddr, 8);
        EXPECT_EQ(changed.url, "https://b.example/ws");
        sqlite3_close(other);
    }
}

// A stamp taken within the settling time of a write cannot vouch for the
// content (a second write in the same tick of the file system's clock could
// leave it as it is): the next call reads again. A failed read keeps
// nothing and prints its failure every time, as the read itself does.
TEST_F(KeptSettings, AFreshWriteOrAFailedReadIsReadAgain)
{
    provision("insert into readerInfo values(1, 7, 'https://a.example/ws');");
    ASSERT_EQ(read().rc, 0);
    {
        DatabaseLock holder(path(), "begin exclusive");
        Read again = read();
        EXPECT_EQ(again.rc, -1) << "read again, and met the lock";
        EXPECT_EQ(again.printed, "database is locked\n");
        Read failed = read();
        EXPECT_EQ(failed.rc, -1);
        EXPECT_EQ(failed.printed, "database is locked\n");
    }
    age(path());
    EXPECT_EQ(read().rc, 0);
    DatabaseLock holder(path(), "begin exclusive");
    EXPECT_EQ(read().printed, "") << "settled again: kept";
}
