// Reader settings database: row 1 of table readerInfo holds the device
// address and the access service URL. Each operation opens the database, runs
// one statement under `state::rwlock` and closes it again.
#include "storage/storage.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "messages.h"
#include "sqliteAccess.h"

namespace storage {

namespace {

constexpr const char *kSelectDevAddr = "select devAddr from readerInfo where id=1";
constexpr const char *kSelectUrl = "select serverUrl from readerInfo where id=1";
constexpr const char *kSelectDevAddrAndUrl = "select devAddr, serverUrl from readerInfo where id=1";
constexpr const char *kUpdateDevAddrFormat = "update readerInfo set devAddr=%" PRId32 " where id=1";
constexpr const char *kUpdateUrl = "update readerInfo set serverUrl=?1 where id=1";

// Runs one query on row 1. Gives 0 with the row's values in `result` only
// when the row exists and none of its values is NULL; no row or a NULL value
// fail without a message.
int queryRowOne(const char *path, const char *sql, TextTable *result,
                OpenReport report = OpenReport::NamedFile)
{
    TextTable table;
    if (queryOnce(path, sql, &table, report) != 0)
        return -1;
    if (table.rows < 1)
        return -1;
    for (int column = 0; column < table.columns; ++column) {
        if (table.value(0, column) == nullptr)
            return -1;
    }
    *result = std::move(table);
    return 0;
}

// Whether no write to the files of `stamp` (their modification times) came
// within kStampSettleTimeNs before now. A clock set back since makes every
// stamp unsettled, which only costs reads.
bool settledNow(const DatabaseStamp &stamp)
{
    struct timespec now = {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return nowNs - stamp.database.modifiedNs >= kStampSettleTimeNs &&
           nowNs - stamp.writeAheadLog.modifiedNs >= kStampSettleTimeNs;
}

// True when `text` and its terminating zero fit a buffer of `size` bytes.
bool fitsBuffer(const char *text, size_t size)
{
    return std::strlen(text) < size;
}

// An update that changed no row stored nothing: the table has no row 1. That
// is a failure, not a success the caller would report to the installer.
int storedInRowOne(const char *path, int changed)
{
    if (changed == 1)
        return 0;
    base::log<kNoRowOne>(path);
    return -1;
}

}  // namespace

bool sendsPasswordInClear(const char *url)
{
    static constexpr char kPlainScheme[] = "http://";
    constexpr size_t kSchemeLength = sizeof kPlainScheme - 1;
    if (url == nullptr || strncasecmp(url, kPlainScheme, kSchemeLength) != 0)
        return false;
    // The runtime looks for the user part's '@' in the whole rest of the
    // URL, path and query included, so every '@' counts, not only one in the
    // authority.
    return std::strchr(url + kSchemeLength, '@') != nullptr;
}

int readDevAddr(const char *path, int32_t *devAddr)
{
    if (path == nullptr || devAddr == nullptr)
        return -1;
    TextTable row;
    if (queryRowOne(path, kSelectDevAddr, &row) != 0)
        return -1;
    *devAddr = decimalValue(row.value(0, 0));
    return 0;
}

int writeDevAddr(const char *path, int32_t devAddr)
{
    if (path == nullptr)
        return -1;
    char sql[80];
    std::snprintf(sql, sizeof sql, kUpdateDevAddrFormat, devAddr);
    int changed = 0;
    // A line of its own, so that the failure is not glued to the next one
    // (the command server's "CMD_SetReaderInfo" reply follows it).
    if (changeOnce(path, sql, &kSqliteLine, &changed, OpenReport::NamedFile) != 0)
        return -1;
    return storedInRowOne(path, changed);
}

int readUrlConfig(const char *path, char *url, size_t size)
{
    if (path == nullptr || url == nullptr || size == 0)
        return -1;
    TextTable row;
    if (queryRowOne(path, kSelectUrl, &row) != 0)
        return -1;
    const char *stored = row.value(0, 0);
    if (!fitsBuffer(stored, size))
        return -1;
    std::memcpy(url, stored, std::strlen(stored) + 1);
    return 0;
}

int writeUrlConfig(const char *path, const char *url)
{
    if (path == nullptr || url == nullptr)
        return -1;
    // Every reader of the setting must be able to hold it, the access check's
    // buffer being the smallest; a longer URL is refused before the database
    // is touched, so the stored one stays in force.
    if (std::strlen(url) > kServerUrlMaxLength || sendsPasswordInClear(url))
        return -1;
    int changed = 0;
    if (changeWithTextOnce(path, kUpdateUrl, url, &kSqliteBare, &changed, OpenReport::NamedFile) !=
        0)
        return -1;
    return storedInRowOne(path, changed);
}

namespace {

// read_DevAddr_Url_Config, printing its failures or not.
int readCheckSettings(const char *path, int32_t *devAddr, char *url, size_t size,
                      FailureReport report)
{
    if (path == nullptr || devAddr == nullptr || url == nullptr || size == 0)
        return -1;
    TextTable row;
    if (queryRowOne(path, kSelectDevAddrAndUrl, &row,
                    report == FailureReport::Silent ? OpenReport::Silent : OpenReport::NamedFile) !=
        0)
        return -1;
    const char *stored = row.value(0, 1);
    if (!fitsBuffer(stored, size))
        return -1;
    // Stored before the rule, or by other means: the check must not send it.
    if (sendsPasswordInClear(stored)) {
        if (report != FailureReport::Silent)
            base::log<kUrlSendsPassword>(path);
        return -1;
    }
    *devAddr = decimalValue(row.value(0, 0));
    std::memcpy(url, stored, std::strlen(stored) + 1);
    return 0;
}

}  // namespace

int read_DevAddr_Url_Config(const char *path, int32_t *devAddr, char *url, size_t size)
{
    return readCheckSettings(path, devAddr, url, size, FailureReport::Printed);
}

int readKeptReaderSettings(const char *path, KeptReaderSettings *kept, int32_t *devAddr, char *url,
                           size_t size, FailureReport report)
{
    if (path == nullptr || kept == nullptr || devAddr == nullptr || url == nullptr || size == 0)
        return -1;
    DatabaseStamp now;
    const bool stamped = readDatabaseStamp(path, &now) == 0;
    if (!(kept->kept && stamped && kept->settled && now == kept->stamp && kept->path == path)) {
        kept->kept = false;
        // Taken before the read: a change made after it shows in the next
        // stamp.
        const bool settled = stamped && settledNow(now);
        if (readCheckSettings(path, &kept->devAddr, kept->url, sizeof kept->url, report) != 0)
            return -1;
        kept->path = path;
        kept->stamp = now;
        kept->settled = settled;
        kept->kept = stamped;
    }
    if (!fitsBuffer(kept->url, size))
        return -1;
    *devAddr = kept->devAddr;
    std::memcpy(url, kept->url, std::strlen(kept->url) + 1);
    return 0;
}

}  // namespace storage
