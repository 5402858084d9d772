// Pending card queue: table card of the database card.db, one row per card
// number whose access check did not complete. Each operation opens the
// database, runs one statement under `state::rwlock` and closes it again.
#include "storage/storage.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <pthread.h>

#include "base/base.h"
#include "cardQueueQuery.h"
#include "messages.h"
#include "sqliteAccess.h"
#include "state/deviceState.h"

namespace storage {

namespace {

constexpr const char *kInsertCard = "insert into card(cardNum) values(?1);";
constexpr const char *kDeleteCardFormat = "delete from card where id=%" PRId32 ";";

// One queued card that fits a PendingCard: an integer id within the signed
// 32-bit range (a wider one would be cut and then delete some other row) and
// a card number of at most 31 bytes. Rows that do not fit are passed over,
// not given cut and not deleted: they stay in the table where an installer
// can see them, and they cannot hold up the cards queued behind them.
// The query that takes them in turn: cardQueueQuery.h.
constexpr size_t kCardNumCapacity = sizeof(PendingCard{}.cardNum);

}  // namespace

int writeCardRecord(const char *path, const char *cardNum)
{
    if (path == nullptr || cardNum == nullptr)
        return -1;
    // A line, not a bare text: the loop's own line about the card follows.
    return changeWithTextOnce(path, kInsertCard, cardNum, &kSqliteLine);
}

PendingCardPtr readCardRecordAfter(const char *path, int32_t lastId)
{
    if (path == nullptr)
        return nullptr;
    char sql[512];
    std::snprintf(sql, sizeof sql, kSelectCardAfterFormat, lastId);
    TextTable table;
    if (queryOnce(path, sql, &table) != 0 || table.rows < 1)
        return nullptr;
    const char *id = table.value(0, 0);
    const char *cardNum = table.value(0, 1);
    // The query lets only fitting rows through; checked again here so that a
    // row can never overrun the record whatever the database holds.
    bool idFits = false;
    if (id == nullptr || cardNum == nullptr)
        return nullptr;
    const int32_t idValue = decimalValue(id, &idFits);
    const size_t length = std::strlen(cardNum);
    if (!idFits || length >= kCardNumCapacity)
        return nullptr;
    PendingCardPtr card(new (std::nothrow) PendingCard);
    if (!card)
        return nullptr;
    card->id = idValue;
    std::memcpy(card->cardNum, cardNum, length + 1);
    return card;
}

int deleteCardRecord(const char *path, int32_t id, FailureReport report)
{
    if (path == nullptr)
        return -1;
    char sql[64];
    std::snprintf(sql, sizeof sql, kDeleteCardFormat, id);
    if (report == FailureReport::Silent)
        return changeOnce(path, sql, nullptr, nullptr, OpenReport::Silent);
    return changeOnce(path, sql, &kSqliteLine);
}

int countCardRecords(const char *path, long *count)
{
    if (path == nullptr || count == nullptr)
        return -1;
    // As the steps of sqliteAccess.h open and run theirs, with every message
    // left out and the file opened for reading only.
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, nullptr);
    const SqliteDb db(raw);
    if (opened != SQLITE_OK)
        return -1;
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    sqlite3_stmt *rawStatement = nullptr;
    pthread_rwlock_rdlock(&state::rwlock);
    int rc = sqlite3_prepare_v2(db.get(), "select count(*) from card;", -1, &rawStatement, nullptr);
    const SqliteStatement statement(rawStatement);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement.get());
    const bool counted = rc == SQLITE_ROW;
    if (counted)
        *count = static_cast<long>(sqlite3_column_int64(statement.get(), 0));
    pthread_rwlock_unlock(&state::rwlock);
    return counted ? 0 : -1;
}

int readDatabaseStamp(const char *path, DatabaseStamp *stamp)
{
    if (path == nullptr || stamp == nullptr)
        return -1;
    DatabaseStamp taken;
    if (base::readFileStamp(path, &taken.database) != 0)
        return -1;
    char wal[512];
    if (std::snprintf(wal, sizeof wal, "%s-wal", path) >= static_cast<int>(sizeof wal))
        return -1;
    // No log is the usual case: its stamp is then the missing file's.
    base::readFileStamp(wal, &taken.writeAheadLog);
    *stamp = taken;
    return 0;
}

PendingCardPtr readCardRecord(const char *path)
{
    return readCardRecordAfter(path, INT32_MIN);
}

}  // namespace storage
