// The offline cache's table and its statements. The loop's connection is
// kept open (its look-up is on the card's path when a check failed); the
// command server's functions open the file for one statement each.
#include "storage/offlineCache.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "stateStore.h"

namespace storage {

namespace {

// The command server's connections wait for the loop's write as for any
// other; the loop's own waits less for the command server's (a clear): its
// writes come after the door's frame, but the next poll waits for them.
constexpr int kCacheBusyTimeoutMs = 1000;
constexpr int kLoopBusyTimeoutMs = 100;

// The card is the key; the index on the time serves both the forgetting of
// the oldest and of the expired.
constexpr const char *kCreateTable =
    "create table if not exists offline_grant(card text primary key, granted_ms integer not null,"
    " light integer not null);"
    "create index if not exists offline_grant_by_time on offline_grant(granted_ms);";
constexpr const char *kRemember =
    "insert into offline_grant(card, granted_ms, light) values(?1, ?2, ?3)"
    " on conflict(card) do update set granted_ms = excluded.granted_ms, light = excluded.light;";
constexpr const char *kForgetExpired = "delete from offline_grant where granted_ms < ?1;";
constexpr const char *kForgetBeyond = "delete from offline_grant where card in (select card from "
                                      "offline_grant order by granted_ms desc"
                                      " limit -1 offset ?1);";
constexpr const char *kForget = "delete from offline_grant where card = ?1;";
constexpr const char *kLookUp = "select granted_ms, light from offline_grant where card = ?1;";
constexpr const char *kSummary =
    "select count(*), ifnull(min(granted_ms), 0), ifnull(max(granted_ms), 0) from offline_grant;";
constexpr const char *kList =
    "select card, granted_ms, light from offline_grant order by granted_ms desc limit ?1;";
constexpr const char *kClear = "delete from offline_grant;";

// Runs a statement with one text and up to two integers bound, to its end.
int run(sqlite3 *db, const char *sql, const char *text, int64_t first = 0, int64_t second = 0)
{
    const SqliteStatement statement = prepareStatement(db, sql);
    if (!statement)
        return -1;
    int next = 1;
    if (text != nullptr)
        sqlite3_bind_text(statement.get(), next++, text, -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement.get(), next++, first);
    if (next <= sqlite3_bind_parameter_count(statement.get()))
        sqlite3_bind_int64(statement.get(), next, second);
    return sqlite3_step(statement.get()) == SQLITE_DONE ? 0 : -1;
}

// The card as the cache keeps it: up to its line feed, cut to fit.
void cacheKey(const char *card, char (&key)[kOfflineCardSize])
{
    std::snprintf(key, sizeof key, "%.*s", static_cast<int>(std::strcspn(card, "\n")), card);
}

}  // namespace

int openOfflineCache(const char *path, uint32_t maxCards, int64_t maxAgeMs, OfflineCache *cache,
                     char *why, size_t whySize)
{
    sqlite3 *raw = nullptr;
    const int opened =
        path == nullptr
            ? SQLITE_CANTOPEN
            : sqlite3_open_v2(path, &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr);
    SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        if (path == nullptr && why != nullptr && whySize > 0)
            std::snprintf(why, whySize, "no path");
        else
            keepWhy(db.get(), why, whySize);
        return -1;
    }
    sqlite3_busy_timeout(db.get(), kLoopBusyTimeoutMs);
    // WAL: the command server reads while the loop writes. NORMAL syncs at
    // each checkpoint, not at each grant: a commit survives the process
    // killed; a power cut may take the last grants, which only makes the
    // door fail secure for those cards.
    if (executeStatements(db.get(), "pragma journal_mode = wal;") != 0 ||
        executeStatements(db.get(), "pragma synchronous = normal;") != 0 ||
        executeStatements(db.get(), kCreateTable) != 0) {
        keepWhy(db.get(), why, whySize);
        return -1;
    }
    cache->db = std::move(db);
    cache->maxCards = maxCards;
    cache->maxAgeMs = maxAgeMs;
    return 0;
}

int rememberGrant(OfflineCache &cache, const char *card, int64_t grantedMs, int light, char *why,
                  size_t whySize)
{
    sqlite3 *db = cache.db.get();
    if (db == nullptr)
        return -1;
    char key[kOfflineCardSize];
    cacheKey(card, key);
    if (executeStatements(db, "begin immediate;") != 0) {
        keepWhy(db, why, whySize);
        return -1;
    }
    if (run(db, kRemember, key, grantedMs, light) != 0 ||
        run(db, kForgetExpired, nullptr, grantedMs - cache.maxAgeMs) != 0 ||
        run(db, kForgetBeyond, nullptr, cache.maxCards) != 0 ||
        executeStatements(db, "commit;") != 0) {
        keepWhy(db, why, whySize);
        executeStatements(db, "rollback;");
        return -1;
    }
    return 0;
}

int forgetGrant(OfflineCache &cache, const char *card, char *why, size_t whySize)
{
    sqlite3 *db = cache.db.get();
    if (db == nullptr)
        return -1;
    char key[kOfflineCardSize];
    cacheKey(card, key);
    if (run(db, kForget, key) != 0) {
        keepWhy(db, why, whySize);
        return -1;
    }
    return 0;
}

OfflineLookup lookUpGrant(OfflineCache &cache, const char *card, int64_t nowMs, OfflineGrant *grant)
{
    sqlite3 *db = cache.db.get();
    if (db == nullptr)
        return OfflineLookup::failed;
    char key[kOfflineCardSize];
    cacheKey(card, key);
    int64_t grantedMs = 0;
    int light = 0;
    {
        const SqliteStatement lookUp = prepareStatement(db, kLookUp);
        if (!lookUp)
            return OfflineLookup::failed;
        sqlite3_bind_text(lookUp.get(), 1, key, -1, SQLITE_STATIC);
        const int step = sqlite3_step(lookUp.get());
        if (step == SQLITE_DONE)
            return OfflineLookup::unknown;
        if (step != SQLITE_ROW)
            return OfflineLookup::failed;
        grantedMs = sqlite3_column_int64(lookUp.get(), 0);
        light = sqlite3_column_int(lookUp.get(), 1);
    }
    const int64_t age = nowMs - grantedMs;
    if (age > cache.maxAgeMs || age < -kOfflineClockSlackMs) {
        // Too old to trust, or stamped by a clock far ahead of this one's.
        // Forgetting it is tidying only; the answer is the same if it fails.
        run(db, kForget, key);
        return OfflineLookup::unknown;
    }
    std::memcpy(grant->card, key, sizeof key);
    grant->grantedMs = grantedMs;
    grant->light = light;
    return OfflineLookup::remembered;
}

int readOfflineSummary(const char *path, OfflineSummary *summary)
{
    const SqliteDb db = openStateStore(path, SQLITE_OPEN_READONLY, kCacheBusyTimeoutMs);
    if (!db)
        return -1;
    const SqliteStatement query = prepareStatement(db.get(), kSummary);
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW)
        return -1;
    summary->count = static_cast<uint64_t>(sqlite3_column_int64(query.get(), 0));
    summary->oldestMs = sqlite3_column_int64(query.get(), 1);
    summary->newestMs = sqlite3_column_int64(query.get(), 2);
    return 0;
}

int readOfflineGrants(const char *path, OfflineGrant *out, int max, int *count)
{
    *count = 0;
    const SqliteDb db = openStateStore(path, SQLITE_OPEN_READONLY, kCacheBusyTimeoutMs);
    if (!db)
        return -1;
    const SqliteStatement query = prepareStatement(db.get(), kList);
    if (!query)
        return -1;
    sqlite3_bind_int(query.get(), 1, max);
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW && *count < max) {
        OfflineGrant &grant = out[*count];
        const auto *card = reinterpret_cast<const char *>(sqlite3_column_text(query.get(), 0));
        std::snprintf(grant.card, sizeof grant.card, "%s", card != nullptr ? card : "");
        grant.grantedMs = sqlite3_column_int64(query.get(), 1);
        grant.light = sqlite3_column_int(query.get(), 2);
        ++*count;
    }
    if (step != SQLITE_DONE && step != SQLITE_ROW) {
        *count = 0;
        return -1;
    }
    return 0;
}

int clearOfflineCache(const char *path, uint64_t *removed)
{
    const SqliteDb db = openStateStore(path, SQLITE_OPEN_READWRITE, kCacheBusyTimeoutMs);
    if (!db || executeStatements(db.get(), kClear) != 0)
        return -1;
    if (removed != nullptr)
        *removed = static_cast<uint64_t>(sqlite3_changes(db.get()));
    return 0;
}

}  // namespace storage
