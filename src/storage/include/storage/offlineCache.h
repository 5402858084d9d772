// The offline cache: the cards the access service granted with the relay
// on, remembered so that a site that chose it can let their holders pass
// while the service cannot be asked. One table, grant, of its own SQLite
// file (offline.db under the state folder, WAL): the card number as the log
// shows it, the UTC time of the service's last grant and its light code.
//
// Two ways in:
//  - the loop's own connection (OfflineCache), kept open for the life of the
//    process: it looks a card up when a check got no answer, and remembers
//    or forgets a card once the answer's frame has gone to the reader;
//  - functions on the path, each opening the file, running one statement
//    and closing it, for the command server and the tests.
// Nothing here prints: each failure returns -1 and, where asked, SQLite's
// reason, and the caller decides what the log says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/sqliteOwners.h"

namespace storage {

// A card number as the cache keeps it: the log's form, no line feed.
inline constexpr size_t kOfflineCardSize = 32;

// One remembered grant.
struct OfflineGrant {
    char card[kOfflineCardSize] = "";
    int64_t grantedMs = 0;  // UTC, milliseconds since the epoch
    int light = 0;          // the light code the service's answer gave
};

// The loop's connection and the bounds it keeps. Move-only.
struct OfflineCache {
    SqliteDb db;
    uint32_t maxCards = 0;
    int64_t maxAgeMs = 0;
};

// Opens (and creates, with its table) the cache `path` in WAL mode. The
// folder must exist: a missing one is not made. Returns 0, or -1 with
// `cache` unchanged and `why` (when given) holding the reason.
int openOfflineCache(const char *path, uint32_t maxCards, int64_t maxAgeMs, OfflineCache *cache,
                     char *why = nullptr, size_t whySize = 0);

// Remembers (or refreshes) `card` as granted at `grantedMs` with `light`,
// then forgets whatever is older than maxAgeMs before `grantedMs` and, past
// maxCards, the least recently granted. One transaction. Returns 0 or -1.
int rememberGrant(OfflineCache &cache, const char *card, int64_t grantedMs, int light,
                  char *why = nullptr, size_t whySize = 0);

// Forgets `card` (a refusal). Returns 0 (also when it was not there) or -1.
int forgetGrant(OfflineCache &cache, const char *card, char *why = nullptr, size_t whySize = 0);

// How a look-up ended.
enum class OfflineLookup { remembered, unknown, failed };

// Looks `card` up for a decision at `nowMs`. Remembered only when its grant
// is at most maxAgeMs old, and not more than kOfflineClockSlackMs in the
// future (a clock set back must not make an old grant look fresh for ever);
// an expired grant is forgotten on the way. `grant` is filled in only for
// remembered.
OfflineLookup lookUpGrant(OfflineCache &cache, const char *card, int64_t nowMs,
                          OfflineGrant *grant);
inline constexpr int64_t kOfflineClockSlackMs = 60000;

// What the file holds, for the command server and CMD_GetStatus.
struct OfflineSummary {
    uint64_t count = 0;
    int64_t oldestMs = 0;  // 0 when empty
    int64_t newestMs = 0;
};

// Each opens `path`, reads or changes it and closes it. They return 0, or
// -1 when the file cannot be opened or read (a missing file is -1 too).
int readOfflineSummary(const char *path, OfflineSummary *summary);
// At most `max` grants, the most recent first; `*count` is the number read.
int readOfflineGrants(const char *path, OfflineGrant *out, int max, int *count);
// Forgets every card; `*removed` (when given) is how many were there.
int clearOfflineCache(const char *path, uint64_t *removed);

}  // namespace storage
