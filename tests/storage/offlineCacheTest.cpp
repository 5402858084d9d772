// The offline cache on real SQLite files in a scratch folder: what it
// remembers and for how long, its bound, what survives a reopen, and the
// failures of a folder that is missing or read-only.
#include "storage/offlineCache.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tempFiles.h"

namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
// Some time in 2026, UTC.
constexpr int64_t kNow = 1797000000000;

class OfflineCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(open(cache, 3), 0);
    }

    int open(storage::OfflineCache &into, uint32_t maxCards, int64_t maxAgeMs = kDayMs)
    {
        return storage::openOfflineCache(path.c_str(), maxCards, maxAgeMs, &into);
    }

    storage::OfflineLookup lookUp(const char *card, int64_t nowMs = kNow,
                                  storage::OfflineGrant *grant = nullptr)
    {
        storage::OfflineGrant ignored;
        return storage::lookUpGrant(cache, card, nowMs, grant ? grant : &ignored);
    }

    // The cards the file holds, the most recently granted first.
    std::vector<std::string> cards()
    {
        storage::OfflineGrant grants[16];
        int count = -1;
        EXPECT_EQ(storage::readOfflineGrants(path.c_str(), grants, 16, &count), 0);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(grants[i].card);
        return out;
    }

    testSupport::TempDir dir;
    std::string path = dir.file("offline.db");
    storage::OfflineCache cache;
};

using Cards = std::vector<std::string>;
using storage::OfflineLookup;

TEST_F(OfflineCache, RemembersTheLastGrantOfACardWithItsLightUnderItsLogForm)
{
    ASSERT_EQ(storage::rememberGrant(cache, "4D3C2B1A\n", kNow - kHourMs, 2), 0);
    // A second grant refreshes the time and the light; the line feed of a
    // card number read from the reader is not part of the key.
    ASSERT_EQ(storage::rememberGrant(cache, "4D3C2B1A", kNow - 1000, 5), 0);
    storage::OfflineGrant grant;
    ASSERT_EQ(lookUp("4D3C2B1A\n", kNow, &grant), OfflineLookup::remembered);
    EXPECT_STREQ(grant.card, "4D3C2B1A");
    EXPECT_EQ(grant.grantedMs, kNow - 1000);
    EXPECT_EQ(grant.light, 5);
    EXPECT_EQ(cards(), Cards{"4D3C2B1A"});
    EXPECT_EQ(lookUp("04A1B2C3D4E5F6"), OfflineLookup::unknown);
}

TEST_F(OfflineCache, KeepsAtMostMaxCardsAndTheLeastRecentlyGrantedGoesFirst)
{
    ASSERT_EQ(storage::rememberGrant(cache, "A1", kNow - 4000, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "B2", kNow - 3000, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "C3", kNow - 2000, 1), 0);
    // A1 granted again is the newest now: B2 is the one to go.
    ASSERT_EQ(storage::rememberGrant(cache, "A1", kNow - 1000, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "D4", kNow, 1), 0);
    EXPECT_EQ(cards(), (Cards{"D4", "A1", "C3"}));
}

TEST_F(OfflineCache, AGrantOlderThanMaxAgeOrFarInTheFutureOpensNothingAndIsForgotten)
{
    const struct {
        const char *card;
        int64_t grantedMs;
        OfflineLookup found;
    } cases[] = {
        {"FRESH", kNow - kDayMs, OfflineLookup::remembered},   // just within max_age
        {"STALE", kNow - kDayMs - 1, OfflineLookup::unknown},  // just past it
        {"AHEAD", kNow + storage::kOfflineClockSlackMs, OfflineLookup::remembered},
        {"FUTURE", kNow + storage::kOfflineClockSlackMs + 1, OfflineLookup::unknown},
    };
    storage::OfflineCache roomy;
    ASSERT_EQ(open(roomy, 100), 0);
    for (const auto &c : cases) {
        // Remembered one at a time: a grant forgets what is older than
        // max_age before its own time.
        ASSERT_EQ(storage::clearOfflineCache(path.c_str(), nullptr), 0);
        ASSERT_EQ(storage::rememberGrant(roomy, c.card, c.grantedMs, 1), 0);
        SCOPED_TRACE(c.card);
        storage::OfflineGrant grant;
        EXPECT_EQ(storage::lookUpGrant(roomy, c.card, kNow, &grant), c.found);
        // What opens nothing is gone from the file too.
        EXPECT_EQ(cards().size(), c.found == OfflineLookup::remembered ? 1u : 0u);
    }
}

TEST_F(OfflineCache, AGrantForgetsWhatMaxAgeNoLongerCovers)
{
    ASSERT_EQ(storage::rememberGrant(cache, "OLD", kNow - 2 * kDayMs, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "NEW", kNow, 1), 0);
    EXPECT_EQ(cards(), Cards{"NEW"});
}

TEST_F(OfflineCache, ARefusalForgetsTheCard)
{
    ASSERT_EQ(storage::rememberGrant(cache, "4D3C2B1A", kNow, 1), 0);
    ASSERT_EQ(storage::forgetGrant(cache, "4D3C2B1A\n"), 0);
    EXPECT_EQ(lookUp("4D3C2B1A"), OfflineLookup::unknown);
    // Forgetting a card never remembered is no failure.
    EXPECT_EQ(storage::forgetGrant(cache, "4D3C2B1A"), 0);
}

TEST_F(OfflineCache, SurvivesTheConnectionClosedAndIsReadByAnotherMeanwhile)
{
    ASSERT_EQ(storage::rememberGrant(cache, "A1", kNow - 5000, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "B2", kNow - 1000, 3), 0);
    // The command server reads while the loop's connection is open.
    storage::OfflineSummary summary;
    ASSERT_EQ(storage::readOfflineSummary(path.c_str(), &summary), 0);
    EXPECT_EQ(summary.count, 2u);
    EXPECT_EQ(summary.oldestMs, kNow - 5000);
    EXPECT_EQ(summary.newestMs, kNow - 1000);

    cache = storage::OfflineCache{};
    storage::OfflineCache reopened;
    ASSERT_EQ(open(reopened, 3), 0);
    storage::OfflineGrant grant;
    EXPECT_EQ(storage::lookUpGrant(reopened, "B2", kNow, &grant), OfflineLookup::remembered);
    EXPECT_EQ(grant.light, 3);

    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const storage::SqliteDb db(raw);
    sqlite3_stmt *mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "pragma journal_mode;", -1, &mode, nullptr), SQLITE_OK);
    const storage::SqliteStatement owner(mode);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal");
}

TEST_F(OfflineCache, ClearForgetsEveryCardAndSaysHowMany)
{
    ASSERT_EQ(storage::rememberGrant(cache, "A1", kNow, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "B2", kNow, 1), 0);
    uint64_t removed = 0;
    ASSERT_EQ(storage::clearOfflineCache(path.c_str(), &removed), 0);
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(lookUp("A1"), OfflineLookup::unknown);
    storage::OfflineSummary summary;
    ASSERT_EQ(storage::readOfflineSummary(path.c_str(), &summary), 0);
    EXPECT_EQ(summary.count, 0u);
    EXPECT_EQ(summary.oldestMs, 0);
}

TEST(OfflineCacheFiles, AFolderThatIsMissingFailsWithItsReason)
{
    testSupport::TempDir dir;
    ASSERT_TRUE(dir.ok());
    storage::OfflineCache cache;
    char why[128] = "";
    EXPECT_EQ(storage::openOfflineCache(dir.file("missing/offline.db").c_str(), 10, kDayMs, &cache,
                                        why, sizeof why),
              -1);
    EXPECT_STRNE(why, "");
    EXPECT_EQ(cache.db, nullptr);
    // The functions on the path fail on a file that is not there.
    storage::OfflineSummary summary;
    EXPECT_EQ(storage::readOfflineSummary(dir.file("none.db").c_str(), &summary), -1);
    EXPECT_EQ(storage::clearOfflineCache(dir.file("none.db").c_str(), nullptr), -1);
    EXPECT_FALSE(testSupport::exists(dir.file("none.db")));
}

TEST(OfflineCacheFiles, AReadOnlyFolderFailsWithItsReason)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder";
    testSupport::TempDir dir;
    ASSERT_TRUE(dir.ok());
    storage::OfflineCache cache;
    char why[128] = "";
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    EXPECT_EQ(storage::openOfflineCache(dir.file("offline.db").c_str(), 10, kDayMs, &cache, why,
                                        sizeof why),
              -1);
    EXPECT_STRNE(why, "");
    chmod(dir.path().c_str(), 0700);
}

TEST(OfflineCacheFiles, AWriteThatFailsLeavesTheCacheAsItWas)
{
    testSupport::TempDir dir;
    ASSERT_TRUE(dir.ok());
    storage::OfflineCache cache;
    ASSERT_EQ(storage::openOfflineCache(dir.file("offline.db").c_str(), 10, kDayMs, &cache), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "A1", kNow, 1), 0);
    // The connection refuses every write from here, as a full disk would.
    ASSERT_EQ(sqlite3_exec(cache.db.get(), "pragma query_only = 1;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    char why[128] = "";
    EXPECT_EQ(storage::rememberGrant(cache, "B2", kNow, 1, why, sizeof why), -1);
    EXPECT_STRNE(why, "");
    EXPECT_EQ(storage::forgetGrant(cache, "A1"), -1);
    storage::OfflineGrant grant;
    EXPECT_EQ(storage::lookUpGrant(cache, "A1", kNow, &grant), storage::OfflineLookup::remembered);
    EXPECT_EQ(storage::lookUpGrant(cache, "B2", kNow, &grant), storage::OfflineLookup::unknown);
    // A grant after the next write works again is kept.
    ASSERT_EQ(sqlite3_exec(cache.db.get(), "pragma query_only = 0;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(storage::rememberGrant(cache, "B2", kNow, 1), 0);
}

}  // namespace
