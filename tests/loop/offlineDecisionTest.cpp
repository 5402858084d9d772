// The card flow's offline decision: turns of the loop with stand-ins for the
// reader, the access check and the queue, and the offline cache on a real
// SQLite file. What a remembered card is shown while the service gives no
// answer, which cards get nothing, the deadlines of the checks, and that
// the cache is written only after the answer's frame has gone.
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "loop/serviceLoop.h"
#include "state/deviceState.h"
#include "state/health.h"
#include "storage/offlineCache.h"
#include "tempFiles.h"

namespace {

constexpr int kFd = 7;
constexpr char kCard[] = "4D3C2B1A\n";
constexpr int64_t kDayMs = 24 * 3600 * 1000;

int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the stand-ins answer and what they saw.
struct Door {
    bool cardInField = false;
    int gateOutcome = 0;
    authorisation::GateAnswer answer;
    std::vector<int> deadlines;      // of each check, in order
    std::vector<std::string> shown;  // "light buzzer relay" of each 0x97
    std::vector<std::string> queue;
    std::vector<std::string> events;  // "kind light relay"
    // The cache file's card count when each frame went out.
    std::vector<long> cachedAtFrame;
    std::string cachePath;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
};

Door *door = nullptr;

long cachedCards()
{
    storage::OfflineSummary summary;
    if (storage::readOfflineSummary(door->cachePath.c_str(), &summary) != 0)
        return -1;
    return static_cast<long>(summary.count);
}

const loop::TurnOperations kDoorOperations{
    .files = {.readerDb = "/test/reader.db", .cardDb = "/test/card.db"},
    .setReaderInfo = [](int, uint8_t, uint8_t, uint8_t, uint8_t) { return 0; },
    .getReaderInfo = [](int, uint8_t *, uint8_t *, uint8_t *, uint8_t *) { return 0; },
    .ctrReaderBuzzer = [](int, int) { return 0; },
    .ctrReaderRelay = [](int, int) { return 0; },
    .ctrReaderLight = [](int, int) { return 0; },
    .ctrReaderDevice =
        [](int, uint8_t light, uint8_t buzzer, uint8_t relay) {
            door->shown.push_back(std::to_string(light) + " " + std::to_string(buzzer) + " " +
                                  std::to_string(relay));
            door->cachedAtFrame.push_back(cachedCards());
            return 0;
        },
    .getReaderUid =
        [](int, char *cardNumber) {
            if (!door->cardInField)
                return -1;
            std::strcpy(cardNumber, kCard);
            return 0;
        },
    .accessGate =
        [](const char *, authorisation::GateAnswer *answer,
           const authorisation::GateSources &sources) {
            door->deadlines.push_back(sources.deadlineMs);
            *answer = authorisation::GateAnswer{};
            if (door->gateOutcome == 0)
                *answer = door->answer;
            else
                answer->failure = authorisation::GateFailure::timeout;
            return door->gateOutcome;
        },
    .writeCardRecord =
        [](const char *, const char *cardNum) {
            door->queue.push_back(cardNum);
            return 0;
        },
    .readCardRecordAfter = [](const char *, int32_t) -> storage::PendingCardPtr {
        if (door->queue.empty())
            return nullptr;
        auto pending = std::make_unique<storage::PendingCard>();
        pending->id = 1;
        std::snprintf(pending->cardNum, sizeof pending->cardNum, "%s", door->queue.front().c_str());
        return pending;
    },
    .deleteCardRecord =
        [](const char *, int32_t, storage::FailureReport) {
            door->queue.erase(door->queue.begin());
            return 0;
        },
    .readDatabaseStamp = [](const char *, storage::DatabaseStamp *) { return -1; },
    .now = [] { return door->clock; },
    .recordEvent =
        [](const storage::Event &event) {
            if (event.card[0] != '\0')
                door->events.push_back(std::string(storage::eventKindName(event.kind)) + " " +
                                       std::to_string(event.light) + " " +
                                       std::to_string(event.relay));
        },
};

authorisation::GateAnswer answer(int light, bool openRelay)
{
    authorisation::GateAnswer a;
    a.answered = true;
    a.lightCode = light;
    a.openRelay = openRelay;
    return a;
}

class OfflineTurns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        door = &d;
        d.cachePath = dir.file("offline.db");
        ASSERT_EQ(storage::openOfflineCache(d.cachePath.c_str(), 100, kDayMs, &cache), 0);
        state.offline.cache = &cache;
        state.offline.deadlineWhenDown = std::chrono::milliseconds{1000};
    }
    void TearDown() override { door = nullptr; }

    // A card presented and checked, then the turn that shows what it left
    // (if anything).
    void present(int gateOutcome, const authorisation::GateAnswer &a = {})
    {
        d.cardInField = true;
        d.gateOutcome = gateOutcome;
        d.answer = a;
        turn();
        d.cardInField = false;
        if (state.heldAction)
            turn();
    }

    // An idle turn once the queue's wait is over: the first queued card is
    // checked again, and its answer shown.
    void retry(int gateOutcome, const authorisation::GateAnswer &a = {})
    {
        d.clock += loop::kLongestRetryDelay;
        d.gateOutcome = gateOutcome;
        d.answer = a;
        turn();
        if (state.heldAction)
            turn();
    }

    void turn() { ASSERT_EQ(loop::optHardware(kFd, kDoorOperations, state), 0); }

    testSupport::TempDir dir{"offlineTurns."};
    Door d;
    storage::OfflineCache cache;
    loop::CardFlowState state;
};

using Texts = std::vector<std::string>;

TEST_F(OfflineTurns, ARememberedCardPassesWithItsLightAndIsStillQueuedUntilTheServiceAnswers)
{
    present(0, answer(2, true));
    present(-1);
    EXPECT_EQ(d.shown, (Texts{"2 0 1", "2 0 1"}));
    EXPECT_EQ(d.queue, Texts{kCard});
    EXPECT_EQ(d.events, (Texts{"granted 2 1", "granted_offline 2 1"}));
    EXPECT_EQ(state.offline.grantsSinceAnswer, 1u);
    EXPECT_EQ(state::readCardFlowHealth().offlineGrants, 1u);
    EXPECT_TRUE(state::readCardFlowHealth().offlineCached);

    // The service back: the queued card is checked with the relay off and
    // deleted; the answer resets the count of offline grants.
    retry(0, answer(2, true));
    EXPECT_EQ(d.shown.back(), "2 0 0");
    EXPECT_TRUE(d.queue.empty());
    EXPECT_EQ(d.events.back(), "retry_granted 2 0");
    EXPECT_EQ(state::readCardFlowHealth().offlineGrants, 0u);
}

TEST_F(OfflineTurns, TheCacheIsWrittenOnlyAfterTheAnswersFrameHasGone)
{
    present(0, answer(1, true));
    ASSERT_EQ(d.shown.size(), 1u);
    EXPECT_EQ(d.cachedAtFrame, std::vector<long>{0});
    EXPECT_EQ(cachedCards(), 1);
    // Nor is it read on the way of a check that got its answer.
    present(0, answer(3, false));
    EXPECT_EQ(d.cachedAtFrame, (std::vector<long>{0, 1}));
    EXPECT_EQ(cachedCards(), 0);
}

// Each case leaves the cache as `before` says, then presents the card while
// the service gives no answer: nothing is shown, the card is queued.
struct NothingCase {
    const char *name;
    void (*before)(OfflineTurns &test, storage::OfflineCache &cache, loop::CardFlowState &state);
};

class CardsThatGetNothing : public OfflineTurns, public ::testing::WithParamInterface<NothingCase> {
public:
    void presentAnswered(const authorisation::GateAnswer &a) { present(0, a); }
    void presentDown() { present(-1); }
    void retryAnswered(const authorisation::GateAnswer &a) { retry(0, a); }
};

const NothingCase kNothingCases[] = {
    {"never granted", [](OfflineTurns &, storage::OfflineCache &, loop::CardFlowState &) {}},
    {"refused last",
     [](OfflineTurns &t, storage::OfflineCache &, loop::CardFlowState &) {
         auto &test = static_cast<CardsThatGetNothing &>(t);
         test.presentAnswered(answer(1, true));
         test.presentAnswered(answer(3, false));
     }},
    {"granted without the relay",
     [](OfflineTurns &t, storage::OfflineCache &, loop::CardFlowState &) {
         static_cast<CardsThatGetNothing &>(t).presentAnswered(answer(4, false));
     }},
    {"refused when its queued check was answered",
     [](OfflineTurns &t, storage::OfflineCache &, loop::CardFlowState &) {
         auto &test = static_cast<CardsThatGetNothing &>(t);
         test.presentAnswered(answer(1, true));
         test.presentDown();  // let through, queued
         test.retryAnswered(answer(3, false));
     }},
    {"refused last, the refusal not written to the cache",
     [](OfflineTurns &t, storage::OfflineCache &cache, loop::CardFlowState &) {
         auto &test = static_cast<CardsThatGetNothing &>(t);
         test.presentAnswered(answer(1, true));
         ASSERT_EQ(
             sqlite3_exec(cache.db.get(), "pragma query_only = 1;", nullptr, nullptr, nullptr),
             SQLITE_OK);
         testSupport::CapturedOutput quiet(1);
         test.presentAnswered(answer(3, false));
     }},
    {"granted longer than max_age ago",
     [](OfflineTurns &, storage::OfflineCache &cache, loop::CardFlowState &) {
         ASSERT_EQ(storage::rememberGrant(cache, kCard, wallClockMs() - kDayMs - 1000, 1), 0);
     }},
    {"mode closed",
     [](OfflineTurns &t, storage::OfflineCache &, loop::CardFlowState &state) {
         static_cast<CardsThatGetNothing &>(t).presentAnswered(answer(1, true));
         state.offline.cache = nullptr;
     }},
};

TEST_P(CardsThatGetNothing, AreQueuedAndShownNothing)
{
    GetParam().before(*this, cache, state);
    const size_t shownBefore = d.shown.size();
    d.queue.clear();
    d.events.clear();
    present(-1);
    EXPECT_EQ(d.shown.size(), shownBefore);
    EXPECT_FALSE(state.heldAction);
    EXPECT_EQ(d.queue, Texts{kCard});
    EXPECT_EQ(d.events, Texts{"queued -1 -1"});
}

INSTANTIATE_TEST_SUITE_P(Table, CardsThatGetNothing, ::testing::ValuesIn(kNothingCases),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(OfflineTurns, APresentedCardHasTheShortDeadlineOnlyWhileTheServiceIsDown)
{
    const int full = authorisation::kFullCheckDeadlineMs;
    present(-1);                  // the service goes down with this check
    present(-1);                  // known down: short
    retry(-1);                    // a queued card: full
    present(0, answer(1, true));  // still known down: short, and answered
    present(0, answer(1, true));  // up again: full
    EXPECT_EQ(d.deadlines, (std::vector<int>{full, 1000, full, 1000, full}));

    // Mode closed: the full deadline whatever the service does.
    state.offline.cache = nullptr;
    d.deadlines.clear();
    present(-1);
    present(-1);
    EXPECT_EQ(d.deadlines, (std::vector<int>{full, full}));
}

TEST_F(OfflineTurns, TooManyRefusalsTheCacheMissedLetNoCardThrough)
{
    present(0, answer(1, true));
    ASSERT_EQ(sqlite3_exec(cache.db.get(), "pragma query_only = 1;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    testSupport::CapturedOutput quiet(1);
    // Refusals of other cards, each forget failing: one more than are kept.
    for (int i = 0; i <= loop::kUnforgottenKept; ++i) {
        state.offline.change = loop::OfflineDecision::Change::forget;
        std::snprintf(state.offline.card, sizeof state.offline.card, "CARD%02d", i);
        state.heldAction = state::DeviceAction{3, 0, 0};
        turn();
    }
    present(-1);
    EXPECT_FALSE(state.heldAction);
    EXPECT_EQ(d.events.back(), "queued -1 -1");
}

TEST_F(OfflineTurns, ACacheThatCannotBeWrittenCostsAWarningAMinuteAndNoCard)
{
    ASSERT_EQ(sqlite3_exec(cache.db.get(), "pragma query_only = 1;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    testSupport::CapturedOutput out(1);
    present(0, answer(1, true));
    present(0, answer(1, true));
    d.clock += loop::kOfflineWarningInterval;
    present(0, answer(1, true));
    const std::string log = out.text();
    EXPECT_EQ(d.shown, (Texts{"1 0 1", "1 0 1", "1 0 1"}));
    const std::string warning = "Offline cache not written: ";
    size_t count = 0;
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << log;
    EXPECT_NE(log.find("no card waits for it"), std::string::npos) << log;
}

}  // namespace
