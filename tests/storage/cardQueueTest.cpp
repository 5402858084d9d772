// The pending card queue on real SQLite files: card numbers kept byte for
// byte, fetch and delete by id, rows that do not fit a PendingCard, and the
// failures with SQLite's own texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cardQueueQuery.h"
#include "storage/schema.h"
#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

constexpr const char *kSchema = storage::kCardSchema;
// A card table that takes a NULL card number (the provisioned one refuses
// it), for rows that do not fit.
constexpr const char *kSchemaTakingNull =
    "create table card(id INTEGER PRIMARY KEY AUTOINCREMENT, cardNum TEXT);";

class CardDb : public ::testing::Test {
protected:
    std::string path() const { return dir.file("card.db"); }
    std::string printed(const std::function<void()> &body)
    {
        return captureOutput(STDOUT_FILENO, body, dir.file("stdout"));
    }
    std::vector<std::string> column(const std::string &sql) { return queryColumn(path(), sql); }

    TempDir dir;
};

class CardDbRoundTrip : public CardDb, public ::testing::WithParamInterface<std::string> {};

TEST_P(CardDbRoundTrip, CardNumberKeptByteForByte)
{
    runSql(path(), kSchema);
    storage::PendingCardPtr card;
    int rc = -2;
    EXPECT_EQ(printed([&] {
                  rc = storage::writeCardRecord(path().c_str(), GetParam().c_str());
                  card = storage::readCardRecord(path().c_str());
              }),
              "");
    ASSERT_EQ(rc, 0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(std::string(card->cardNum), GetParam());
    EXPECT_EQ(column("select id from card"), std::vector<std::string>{std::to_string(card->id)});
    EXPECT_EQ(column("select cardNum from card"), std::vector<std::string>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(CardNumbers, CardDbRoundTrip,
                         ::testing::Values("0A1B2C3D\n", "00001234\n", "04A1B2C3D4E5F6\n",
                                           "FFFFFFFF\n", std::string(30, '0') + "\n"));

TEST_F(CardDb, EmptyQueueGivesNothingAndPrintsNothing)
{
    runSql(path(), kSchema);
    storage::PendingCardPtr card;
    EXPECT_EQ(printed([&] { card = storage::readCardRecord(path().c_str()); }), "");
    EXPECT_EQ(card, nullptr);
}

TEST_F(CardDb, EachCardIsGivenUntilItIsDeleted)
{
    runSql(path(), kSchema);
    const std::vector<std::string> queued = {"11111111\n", "22222222\n", "33333333\n"};
    for (const std::string &cardNum : queued)
        ASSERT_EQ(storage::writeCardRecord(path().c_str(), cardNum.c_str()), 0);

    std::vector<std::string> given;
    for (size_t turn = 0; turn < queued.size(); ++turn) {
        storage::PendingCardPtr card = storage::readCardRecord(path().c_str());
        ASSERT_NE(card, nullptr);
        // A card not yet deleted (its check failed) is given again.
        storage::PendingCardPtr again = storage::readCardRecord(path().c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->id, card->id);
        given.push_back(card->cardNum);
        ASSERT_EQ(storage::deleteCardRecord(path().c_str(), card->id), 0);
    }
    EXPECT_EQ(storage::readCardRecord(path().c_str()), nullptr);
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, queued);
}

TEST_F(CardDb, DeletingAMissingIdChangesNothing)
{
    runSql(path(), std::string(kSchema) + "insert into card(cardNum) values('0A1B2C3D\n');");
    int rc = -2;
    EXPECT_EQ(printed([&] { rc = storage::deleteCardRecord(path().c_str(), 999); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(column("select cardNum from card"), std::vector<std::string>{"0A1B2C3D\n"});
}

// Rows this system never writes. They are passed over and stay in the table;
// the card queued behind them is given, so they never hold up the queue.
struct MisfitCase {
    const char *name;
    const char *schema;
    const char *row;
};

// Test listings show a row by its name.
void PrintTo(const MisfitCase &row, std::ostream *os)
{
    *os << row.name;
}

const MisfitCase kMisfits[] = {
    {"NullCardNum", kSchemaTakingNull, "insert into card values(1, NULL);"},
    {"CardNumOf32Bytes", kSchema,
     "insert into card values(1, '0123456789ABCDEF0123456789ABCDE\n');"},
    {"IdBeyond32Bits", kSchema, "insert into card values(4294967297, '0A1B2C3D\n');"},
    {"IdBelow32Bits", kSchema, "insert into card values(-2147483649, '0A1B2C3D\n');"},
    {"NullId", "create table card(id INTEGER, cardNum TEXT);",
     "insert into card values(NULL, '0A1B2C3D\n');"},
    {"TextId", "create table card(id INTEGER, cardNum TEXT);",
     "insert into card values('abc', '0A1B2C3D\n');"},
};

class CardDbMisfit : public CardDb, public ::testing::WithParamInterface<MisfitCase> {};

TEST_P(CardDbMisfit, PassedOverAndKept)
{
    runSql(path(), std::string(GetParam().schema) + GetParam().row +
                       "insert into card values(5, '12345678\n');");
    storage::PendingCardPtr card;
    EXPECT_EQ(printed([&] { card = storage::readCardRecord(path().c_str()); }), "");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->id, 5);
    EXPECT_EQ(std::string(card->cardNum), "12345678\n");
    ASSERT_EQ(storage::deleteCardRecord(path().c_str(), card->id), 0);
    EXPECT_EQ(storage::readCardRecord(path().c_str()), nullptr);
    EXPECT_EQ(column("select count(*) from card"), std::vector<std::string>{"1"});
}

// The queue taken in turn: the card after the one tried last, by id,
// wrapping around, and passing over a row that does not fit.
TEST_F(CardDb, TakenInTurnAfterTheCardTriedLast)
{
    runSql(path(), std::string(kSchemaTakingNull) + "insert into card values(9, '99999999\n');"
                                                    "insert into card values(3, '33333333\n');"
                                                    "insert into card values(7, NULL);"
                                                    "insert into card values(5, '55555555\n');");
    const struct {
        int32_t lastId;
        int32_t given;
    } cases[] = {{INT32_MIN, 3}, {2, 3}, {3, 5}, {5, 9}, {6, 9}, {9, 3}, {INT32_MAX, 3}, {-7, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lastId);
        storage::PendingCardPtr card;
        EXPECT_EQ(printed([&] { card = storage::readCardRecordAfter(path().c_str(), c.lastId); }),
                  "");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->id, c.given);
    }
    runSql(path(), "delete from card where cardNum is not null;");
    EXPECT_EQ(storage::readCardRecordAfter(path().c_str(), 3), nullptr);
}

// The stamp a reader keeps of an empty queue: unchanged while nobody
// writes, changed by any commit, also one made by another connection, and
// in WAL mode too.
TEST_F(CardDb, QueueStampChangesWithEveryCommit)
{
    storage::DatabaseStamp before;
    EXPECT_EQ(storage::readDatabaseStamp(path().c_str(), &before), -1) << "no file, no stamp";
    runSql(path(), kSchema);
    for (const char *mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        runSql(path(), std::string("pragma journal_mode=") + mode + ";");
        ASSERT_EQ(storage::readDatabaseStamp(path().c_str(), &before), 0);
        storage::DatabaseStamp again;
        ASSERT_EQ(storage::readCardRecord(path().c_str()), nullptr);
        ASSERT_EQ(storage::readDatabaseStamp(path().c_str(), &again), 0);
        EXPECT_EQ(again, before) << "a query changes nothing";

        // Another connection keeps its WAL open while its row is not yet
        // checkpointed into the database file.
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "insert into card(cardNum) values('12345678\n');", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        storage::DatabaseStamp after;
        ASSERT_EQ(storage::readDatabaseStamp(path().c_str(), &after), 0);
        EXPECT_NE(after, before);
        sqlite3_close(other);
        runSql(path(), "delete from card;");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CardDbMisfit, ::testing::ValuesIn(kMisfits),
                         [](const auto &info) { return std::string(info.param.name); });

// --- failures, with SQLite's own texts ------------------------------------------

// Every failure of the queue is a line of its own: the loop's line about
// the card follows it.
struct Operation {
    const char *name;
    std::function<bool(const char *path)> fails;
};

// Test listings show a row by its name.
void PrintTo(const Operation &row, std::ostream *os)
{
    *os << row.name;
}

const Operation kOperations[] = {
    {"writeCardRecord",
     [](const char *p) { return storage::writeCardRecord(p, "0A1B2C3D\n") == -1; }},
    {"readCardRecord", [](const char *p) { return storage::readCardRecord(p) == nullptr; }},
    {"deleteCardRecord", [](const char *p) { return storage::deleteCardRecord(p, 1) == -1; }},
};

class CardDbFailure : public CardDb, public ::testing::WithParamInterface<Operation> {};

TEST_P(CardDbFailure, MissingFileIsReportedAndNotCreated)
{
    bool failed = false;
    EXPECT_EQ(printed([&] { failed = GetParam().fails(path().c_str()); }),
              "unable to open database file\n");
    EXPECT_TRUE(failed);
    EXPECT_FALSE(entryExists(path()));
}

TEST_P(CardDbFailure, MissingTableIsReportedAndNotCreated)
{
    runSql(path(), "create table other(x);");
    bool failed = false;
    const std::string text = "no such table: card";
    EXPECT_EQ(printed([&] { failed = GetParam().fails(path().c_str()); }), text + "\n");
    EXPECT_TRUE(failed);
    EXPECT_EQ(column("select name from sqlite_master"), std::vector<std::string>{"other"});
}

// Another connection's lock (a backup, an installer's sqlite3 shell) is
// waited for a bounded time: one held longer fails the operation with a line
// and changes nothing.
TEST_P(CardDbFailure, LockHeldBeyondTheBusyTimeFailsAndChangesNothing)
{
    runSql(path(), std::string(kSchema) + "insert into card values(1, '0A1B2C3D\n');");
    for (const char *lock : {"begin exclusive", "begin; select count(*) from card"}) {
        SCOPED_TRACE(lock);
        DatabaseLock holder(path(), lock);
        bool failed = false;
        const auto start = std::chrono::steady_clock::now();
        const std::string out = printed([&] { failed = GetParam().fails(path().c_str()); });
        const auto waited = std::chrono::steady_clock::now() - start;
        if (std::string(lock) != "begin exclusive" &&
            std::string(GetParam().name) == "readCardRecord") {
            // A reader's shared lock keeps out writers only.
            EXPECT_FALSE(failed);
            continue;
        }
        EXPECT_EQ(out, "database is locked\n");
        EXPECT_TRUE(failed);
        EXPECT_GE(waited, std::chrono::milliseconds(250)) << "the lock was not waited for";
    }
    EXPECT_EQ(column("select id || cardNum from card"), std::vector<std::string>{"10A1B2C3D\n"});
}

// A lock released within the busy time costs nothing: the card is queued,
// given or deleted as if there had been none.
TEST_P(CardDbFailure, LockReleasedWithinTheBusyTimeIsWaitedFor)
{
    runSql(path(), std::string(kSchema) + "insert into card values(1, '0A1B2C3D\n');");
    DatabaseLock holder(path(), "begin exclusive", std::chrono::milliseconds(100));
    bool failed = true;
    EXPECT_EQ(printed([&] { failed = GetParam().fails(path().c_str()); }), "");
    EXPECT_FALSE(failed);
}

INSTANTIATE_TEST_SUITE_P(Operations, CardDbFailure, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

// A delete refused on a read-only /etc: the loop's first try prints SQLite's
// line, its later tries of the same card print nothing; both fail and the
// card stays. Once the folder takes writes again, the quiet form deletes.
TEST_F(CardDb, RefusedDeletePrintsOnceAskedToAndKeepsTheCard)
{
    if (!canMount())
        GTEST_SKIP() << "needs root to mount";
    const std::string at = dir.file("ro");
    const std::string db = at + "/card.db";
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    const int status = runInChild([&] {
        if (!enterPrivateMounts() || !mountTmpfs(at, "size=1m"))
            return 10;
        runSql(db, std::string(kSchema) + "insert into card values(1, '0A1B2C3D\n');");
        if (!remountReadOnly(at))
            return 11;
        std::string report;
        const std::string out = captureOutput(
            STDOUT_FILENO,
            [&] {
                report += std::to_string(storage::deleteCardRecord(db.c_str(), 1)) + " ";
                std::printf("then quietly\n");
                report += std::to_string(storage::deleteCardRecord(
                              db.c_str(), 1, storage::FailureReport::Silent)) +
                          " ";
                report += std::to_string(storage::deleteCardRecord(
                              db.c_str(), 1, storage::FailureReport::Silent)) +
                          " ";
            },
            dir.file("stdout"));
        report += queryColumn(db, "select count(*) from card").at(0) + " ";
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT, nullptr) != 0)
            return 12;
        report += std::to_string(
                      storage::deleteCardRecord(db.c_str(), 1, storage::FailureReport::Silent)) +
                  " ";
        report += queryColumn(db, "select count(*) from card").at(0);
        writeFile(dir.file("report"), report);
        writeFile(dir.file("report.stdout"), out);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("report")), "-1 -1 -1 1 0 0");
    EXPECT_EQ(readFile(dir.file("report.stdout")),
              "attempt to write a readonly database\nthen quietly\n");
}

// The quiet form meets the same failures as the other, without a word:
// no file, no table, a row a trigger keeps.
TEST_F(CardDb, QuietDeleteFailsSilently)
{
    const struct {
        const char *name;
        std::string schema;  // empty: no file
    } cases[] = {
        {"no file", ""},
        {"no table", "create table other(x);"},
        {"a trigger keeps the row", std::string(kSchema) +
                                        "insert into card values(1, '0A1B2C3D\n');"
                                        "create trigger keep before delete on card begin select "
                                        "raise(abort, 'kept'); end;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(std::string(c.name) + ".db");
        if (!c.schema.empty())
            runSql(file, c.schema);
        int rc = 0;
        EXPECT_EQ(printed([&] {
                      rc = storage::deleteCardRecord(file.c_str(), 1,
                                                     storage::FailureReport::Silent);
                  }),
                  "");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(entryExists(file), !c.schema.empty()) << "a missing file is not created";
    }
}

TEST_F(CardDb, MissingCardNumberIsRefused)
{
    runSql(path(), kSchema);
    EXPECT_EQ(storage::writeCardRecord(path().c_str(), nullptr), -1);
    EXPECT_EQ(column("select count(*) from card"), std::vector<std::string>{"0"});
}

}  // namespace

// The queue's length for the service manager's status line: every row,
// fitting or not, and nothing printed, also when the count fails (the
// status then says so; the log stays the card flow's).
TEST_F(CardDb, CountHasEveryRowAndPrintsNothing)
{
    runSql(path(), std::string(kSchemaTakingNull) + "insert into card values(1, NULL);");
    ASSERT_EQ(storage::writeCardRecord(path().c_str(), "0A1B2C3D\n"), 0);
    ASSERT_EQ(storage::writeCardRecord(path().c_str(), "12345678\n"), 0);
    long count = -1;
    EXPECT_EQ(printed([&] { EXPECT_EQ(storage::countCardRecords(path().c_str(), &count), 0); }),
              "");
    EXPECT_EQ(count, 3);
    ASSERT_EQ(storage::deleteCardRecord(path().c_str(), 2), 0);
    EXPECT_EQ(storage::countCardRecords(path().c_str(), &count), 0);
    EXPECT_EQ(count, 2);
}

TEST_F(CardDb, CountFailsQuietlyOnAMissingFileOrTable)
{
    const struct {
        const char *name;
        const char *setUp;  // nullptr: no file at all
    } cases[] = {{"missing file", nullptr}, {"missing table", "create table other(x);"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path().c_str());
        if (c.setUp != nullptr)
            runSql(path(), c.setUp);
        long count = 7;
        EXPECT_EQ(
            printed([&] { EXPECT_EQ(storage::countCardRecords(path().c_str(), &count), -1); }), "");
        EXPECT_EQ(count, 7);
        EXPECT_EQ(entryExists(path()), c.setUp != nullptr);
    }
}

// Every step of the queue costs the same however long the queue: the
// query's plan searches the primary key from where it starts, and neither
// scans the table nor sorts it into a temporary B-tree (which a table
// expression used twice would make SQLite do, copying every row for each
// step). The only scans allowed are of a half's one-row result.
TEST_F(CardDb, EachStepSearchesThePrimaryKeyWithoutScanOrSort)
{
    runSql(path(), std::string(kSchema) +
                       "with recursive n(i) as (select 1 union all select i + 1 from n"
                       " where i < 1000) insert into card(cardNum) select '12345678\n' from n;");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    for (int32_t lastId : {INT32_MIN, 500, INT32_MAX}) {
        SCOPED_TRACE(lastId);
        char sql[512];
        std::snprintf(sql, sizeof sql, storage::kSelectCardAfterFormat, lastId);
        sqlite3_stmt *plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("explain query plan ") + sql).c_str(), -1,
                                     &plan, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        int searches = 0;
        while (sqlite3_step(plan) == SQLITE_ROW) {
            const std::string detail = reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
            EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
            EXPECT_EQ(detail.find("MATERIALIZE"), std::string::npos) << detail;
            if (detail.rfind("SCAN", 0) == 0) {
                EXPECT_EQ(detail.rfind("SCAN (subquery-", 0), 0u) << detail;
            }
            if (detail.rfind("SEARCH card USING INTEGER PRIMARY KEY", 0) == 0)
                ++searches;
        }
        sqlite3_finalize(plan);
        EXPECT_EQ(searches, 2) << "each half searches the key";
    }
    sqlite3_close(db);
}
