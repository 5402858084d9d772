// One turn of the reader service loop, with the real shared device state and
// recording stand-ins for the reader, the access check and the card queue:
// what a turn calls, in which order, with which values, and what it leaves
// for the next turn.
#include "loop/serviceLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/base.h"
#include "capturedOutput.h"
#include "fakeReaderLoop.h"
#include "reader/optReader.h"
#include "state/deviceState.h"
#include "state/health.h"

namespace {

constexpr int kFd = 7;
constexpr char kCard[] = "4D3C2B1A\n";
constexpr char kQueuedCard[] = "04A1B2C3D4E5F6\n";
// The card number buffer a turn hands to the reader.
constexpr int kCardNumberBytes = 32;

// The service's answer with light code `light` and the relay open or not.
authorisation::GateAnswer answered(int light, bool openRelay)
{
    authorisation::GateAnswer answer;
    answer.answered = true;
    answer.lightCode = light;
    answer.openRelay = openRelay;
    return answer;
}

// What the stand-ins answer, and every call they saw, as "name(args)".
struct FakeDevice {
    std::vector<std::string> calls;
    int readerOutcome = 0;
    state::ReaderParams readValues{};
    bool cardInField = false;
    bool moduleSilent = false;  // polls get no byte of a reply
    // What the access check gives (for the cards in `gateOutcomeFor`, what
    // is given there); on 0 it gives `answer`, as the real one gives the
    // service's answer, and on -1 no answer.
    int gateOutcome = 0;
    std::map<std::string, int> gateOutcomeFor;
    authorisation::GateAnswer answer = answered(1, true);
    // Ordered by id, as the table gives its rows.
    std::deque<storage::PendingCard> queue;
    int writeOutcome = 0;
    // The ids whose delete fails, as on a read-only /etc; the printing form
    // prints SQLite's line as the real one does.
    std::set<int32_t> undeletable;
    // The queue's files: every change of the queue changes the stamp.
    int64_t queueVersion = 0;
    bool stampFails = false;
    bool bufferWasClear = true;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
};

FakeDevice *fake = nullptr;

template <typename... Args>
void record(const char *name, Args... args)
{
    std::string list;
    ((list += (list.empty() ? "" : ",") + std::to_string(args)), ...);
    fake->calls.push_back(std::string(name) + "(" + list + ")");
}

void recordText(const char *name, const char *text)
{
    fake->calls.push_back(std::string(name) + "(" + text + ")");
}

storage::PendingCard card(int32_t id, const char *cardNum)
{
    storage::PendingCard card;
    card.id = id;
    std::snprintf(card.cardNum, sizeof card.cardNum, "%s", cardNum);
    return card;
}

// The files the turn is to hand to the check and the queue; no stand-in
// opens them.
constexpr base::Paths kFiles{
    .netConfig = "/test/eth0-setting", .readerDb = "/test/reader.db", .cardDb = "/test/card.db"};

const loop::TurnOperations kRecordingOperations{
    .files = kFiles,
    .setReaderInfo =
        [](int fd, uint8_t tRelay, uint8_t tLight, uint8_t tBuzzer, uint8_t status) {
            record("setReaderInfo", fd, tRelay, tLight, tBuzzer, status);
            return fake->readerOutcome;
        },
    .getReaderInfo =
        [](int fd, uint8_t *tRelay, uint8_t *tLight, uint8_t *tBuzzer, uint8_t *status) {
            record("getReaderInfo", fd);
            if (fake->readerOutcome == 0) {
                *tRelay = fake->readValues.tRelay;
                *tLight = fake->readValues.tLight;
                *tBuzzer = fake->readValues.tBuzzer;
                *status = fake->readValues.status;
            }
            return fake->readerOutcome;
        },
    .ctrReaderBuzzer =
        [](int fd, int flag) {
            record("ctrReaderBuzzer", fd, flag);
            return fake->readerOutcome;
        },
    .ctrReaderRelay =
        [](int fd, int flag) {
            record("ctrReaderRelay", fd, flag);
            return fake->readerOutcome;
        },
    .ctrReaderLight =
        [](int fd, int flag) {
            record("ctrReaderLight", fd, flag);
            return fake->readerOutcome;
        },
    .ctrReaderDevice =
        [](int fd, uint8_t light, uint8_t buzzer, uint8_t relay) {
            record("ctrReaderDevice", fd, light, buzzer, relay);
            return fake->readerOutcome;
        },
    .getReaderUid =
        [](int fd, char *cardNumber) {
            record("getReaderUid", fd);
            for (int i = 0; i < kCardNumberBytes; ++i)
                fake->bufferWasClear = fake->bufferWasClear && cardNumber[i] == '\0';
            if (fake->moduleSilent)
                return reader::kReaderSilent;
            if (!fake->cardInField)
                return -1;
            std::strcpy(cardNumber, kCard);
            return 0;
        },
    .accessGate =
        [](const char *cardNumber, authorisation::GateAnswer *answer,
           const authorisation::GateSources &sources) {
            recordText("accessGate", cardNumber);
            EXPECT_STREQ(sources.readerDb, kFiles.readerDb);
            const auto given = fake->gateOutcomeFor.find(cardNumber);
            const int outcome =
                given != fake->gateOutcomeFor.end() ? given->second : fake->gateOutcome;
            *answer = authorisation::GateAnswer{};
            if (outcome == 0)
                *answer = fake->answer;
            else
                answer->failure = authorisation::GateFailure::connect;
            return outcome;
        },
    .writeCardRecord =
        [](const char *path, const char *cardNum) {
            recordText("writeCardRecord", cardNum);
            EXPECT_STREQ(path, kFiles.cardDb);
            if (fake->writeOutcome == 0) {
                const int32_t id = fake->queue.empty() ? 1 : fake->queue.back().id + 1;
                fake->queue.push_back(card(id, cardNum));
                ++fake->queueVersion;
            }
            return fake->writeOutcome;
        },
    .readCardRecordAfter = [](const char *path, int32_t lastId) -> storage::PendingCardPtr {
        record("readCardRecord");
        EXPECT_STREQ(path, kFiles.cardDb);
        if (fake->queue.empty())
            return nullptr;
        for (const storage::PendingCard &card : fake->queue)
            if (card.id > lastId)
                return std::make_unique<storage::PendingCard>(card);
        return std::make_unique<storage::PendingCard>(fake->queue.front());
    },
    .deleteCardRecord =
        [](const char *path, int32_t id, storage::FailureReport report) {
            const bool silent = report == storage::FailureReport::Silent;
            record(silent ? "deleteCardRecordSilently" : "deleteCardRecord", id);
            EXPECT_STREQ(path, kFiles.cardDb);
            if (fake->undeletable.contains(id)) {
                if (!silent)
                    std::printf("attempt to write a readonly database\n");
                return -1;
            }
            std::erase_if(fake->queue,
                          [id](const storage::PendingCard &card) { return card.id == id; });
            ++fake->queueVersion;
            return 0;
        },
    .readDatabaseStamp =
        [](const char *path, storage::DatabaseStamp *stamp) {
            EXPECT_STREQ(path, kFiles.cardDb);
            if (fake->stampFails)
                return -1;
            *stamp = storage::DatabaseStamp{};
            stamp->database.modifiedNs = fake->queueVersion;
            return 0;
        },
    .now = [] { return fake->clock; },
};

class Turn : public ::testing::Test {
protected:
    void SetUp() override { fake = &device; }
    void TearDown() override { fake = nullptr; }

    // Takes the device action the last turn left for the next, as that turn
    // would; false when none is held.
    bool takeHeldAction(state::DeviceAction *out)
    {
        if (!state.heldAction)
            return false;
        *out = *state.heldAction;
        state.heldAction.reset();
        return true;
    }

    // Runs one turn and gives the calls it made.
    std::vector<std::string> turn()
    {
        device.calls.clear();
        EXPECT_EQ(loop::optHardware(kFd, kRecordingOperations, state), 0);
        return device.calls;
    }

    // Moves the fake clock on.
    void after(std::chrono::milliseconds wait) { device.clock += wait; }

    FakeDevice device;
    loop::CardFlowState state;
};

using Calls = std::vector<std::string>;

TEST_F(Turn, HeldActionFirstThenThePostedCommandThenThePoll)
{
    // A card is granted while a management client posts a device command:
    // the answer is shown first, the posted command next, each with its
    // own values, and only then is the reader polled again.
    device.cardInField = true;
    device.answer = answered(4, true);
    EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "accessGate(4D3C2B1A\n)"}));
    device.cardInField = false;

    int submitted = 1;
    state::ReaderCommandArgs args;
    args.device = state::DeviceAction{2, 1, 0};
    std::thread submitter(
        [&] { submitted = state::submitReaderCommand(state::OPT_CTR_DEVICE, args); });
    testSupport::waitUntilCommandPosted();

    device.readerOutcome = -1;  // the held action's outcome reaches nobody
    EXPECT_EQ(turn(), (Calls{"ctrReaderDevice(7,4,0,1)"}));
    device.readerOutcome = 0;
    EXPECT_EQ(turn(), (Calls{"ctrReaderDevice(7,2,1,0)"}));
    submitter.join();
    EXPECT_EQ(submitted, 0);
    EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "readCardRecord()"}));
}

struct PostedCase {
    const char *name;
    int code;
    state::ReaderCommandArgs args;
    const char *call;
};

class PostedCommand : public Turn, public ::testing::WithParamInterface<PostedCase> {};

TEST_P(PostedCommand, RunsOnceWithItsOwnArgumentsAndHandsBackItsOutcome)
{
    const PostedCase &c = GetParam();
    for (const int outcome : {0, -1}) {
        SCOPED_TRACE(outcome);
        device.readerOutcome = outcome;
        int submitted = 1;
        std::thread submitter([&] { submitted = state::submitReaderCommand(c.code, c.args); });
        testSupport::waitUntilCommandPosted();
        EXPECT_EQ(turn(), (Calls{c.call}));
        submitter.join();
        EXPECT_EQ(submitted, outcome);
        // Taken exactly once: the next turn polls (and looks at the queue).
        after(loop::kEmptyQueueRecheck);
        EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "readCardRecord()"}));
    }
}

state::ReaderCommandArgs paramsArgs(state::ReaderParams params)
{
    state::ReaderCommandArgs args;
    args.params = params;
    return args;
}
state::ReaderCommandArgs actionArgs(int32_t action)
{
    state::ReaderCommandArgs args;
    args.action = action;
    return args;
}
state::ReaderCommandArgs deviceArgs(state::DeviceAction device)
{
    state::ReaderCommandArgs args;
    args.device = device;
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    EachCode, PostedCommand,
    ::testing::Values(
        PostedCase{"setReaderInfo", state::OPT_SET_READER_INFO, paramsArgs({11, 22, 33, 44}),
                   "setReaderInfo(7,11,22,33,44)"},
        PostedCase{"getReaderInfo", state::OPT_GET_READER_INFO, {}, "getReaderInfo(7)"},
        PostedCase{"buzzer", state::OPT_CTR_BUZZER, actionArgs(3), "ctrReaderBuzzer(7,3)"},
        PostedCase{"relay", state::OPT_CTR_RELAY, actionArgs(5), "ctrReaderRelay(7,5)"},
        PostedCase{"light", state::OPT_CTR_LIGHT, actionArgs(2), "ctrReaderLight(7,2)"},
        PostedCase{"device", state::OPT_CTR_DEVICE, deviceArgs({5, 1, 1}),
                   "ctrReaderDevice(7,5,1,1)"}),
    [](const ::testing::TestParamInfo<PostedCase> &info) { return std::string(info.param.name); });

TEST_F(Turn, ReadBackOfTheReaderParametersOnlyOnSuccess)
{
    device.readValues = state::ReaderParams{5, 10, 3, 1};
    state::ReaderParams got{};
    std::thread submitter(
        [&] { EXPECT_EQ(state::submitReaderCommand(state::OPT_GET_READER_INFO, {}, &got), 0); });
    testSupport::waitUntilCommandPosted();
    turn();
    submitter.join();
    EXPECT_EQ(got.tRelay, 5);
    EXPECT_EQ(got.tLight, 10);
    EXPECT_EQ(got.tBuzzer, 3);
    EXPECT_EQ(got.status, 1);

    device.readerOutcome = -1;
    state::ReaderParams untouched{77, 77, 77, 77};
    std::thread failing([&] {
        EXPECT_EQ(state::submitReaderCommand(state::OPT_GET_READER_INFO, {}, &untouched), -1);
    });
    testSupport::waitUntilCommandPosted();
    turn();
    failing.join();
    EXPECT_EQ(untouched.tRelay, 77);
    EXPECT_EQ(untouched.status, 77);
}

struct CardFlowCase {
    const char *name;
    bool cardInField;
    bool cardQueued;
    int gateOutcome;
    Calls thisTurn;
    Calls nextTurn;
    // What is left in the queue after the turn: the queued card's id, or 0.
    int32_t queuedAfter;
};

class CardFlow : public Turn, public ::testing::WithParamInterface<CardFlowCase> {};

TEST_P(CardFlow, OneTurnAndWhatItLeavesForTheNext)
{
    const CardFlowCase &c = GetParam();
    device.cardInField = c.cardInField;
    device.gateOutcome = c.gateOutcome;
    device.answer = answered(3, true);
    if (c.cardQueued)
        device.queue.push_back(card(42, kQueuedCard));

    EXPECT_EQ(turn(), c.thisTurn);
    EXPECT_EQ(device.queue.empty() ? 0 : device.queue.front().id, c.queuedAfter);

    // The next turn, at once: the answer if the service gave one, else a
    // poll (with nothing in the field now, and the service still as it was).
    device.cardInField = false;
    EXPECT_EQ(turn(), c.nextTurn);
    EXPECT_TRUE(device.bufferWasClear) << "the card number buffer starts empty in every turn";
}

// clang-format off
const CardFlowCase kCardFlowCases[] = {
    {"CardAnsweredIsShownNextTurn", true, false, 0,
     {"getReaderUid(7)", "accessGate(4D3C2B1A\n)"},
     {"ctrReaderDevice(7,3,0,1)"}, 0},
    {"CardNotAnsweredIsQueuedAndNothingShown", true, false, -1,
     {"getReaderUid(7)", "accessGate(4D3C2B1A\n)", "writeCardRecord(4D3C2B1A\n)"},
     {"getReaderUid(7)"}, 1},
    {"CardReadLeavesTheQueueAlone", true, true, 0,
     {"getReaderUid(7)", "accessGate(4D3C2B1A\n)"},
     {"ctrReaderDevice(7,3,0,1)"}, 42},
    {"NoCardAndAnEmptyQueueIsOnePollAndOneQuery", false, false, 0,
     {"getReaderUid(7)", "readCardRecord()"},
     {"getReaderUid(7)"}, 0},
    {"QueuedCardAnsweredIsDeletedAndShownNextTurn", false, true, 0,
     {"getReaderUid(7)", "readCardRecord()", "accessGate(04A1B2C3D4E5F6\n)", "deleteCardRecord(42)"},
     {"ctrReaderDevice(7,3,0,0)"}, 0},
    {"QueuedCardNotAnsweredStaysAndWaits", false, true, -1,
     {"getReaderUid(7)", "readCardRecord()", "accessGate(04A1B2C3D4E5F6\n)"},
     {"getReaderUid(7)"}, 42},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, CardFlow, ::testing::ValuesIn(kCardFlowCases),
                         [](const ::testing::TestParamInfo<CardFlowCase> &info) {
                             return std::string(info.param.name);
                         });

// The answer shown in the next turn is the service's: its light code, the
// buzzer off, and its relay for a card presented now, but the relay off for
// a queued card.
TEST_F(Turn, TheAnswerShownIsTheServicesWithTheRelayOffForAQueuedCard)
{
    const struct {
        bool queued;
        authorisation::GateAnswer answer;
        const char *shown;
    } cases[] = {
        {false, answered(5, true), "ctrReaderDevice(7,5,0,1)"},
        {false, answered(2, false), "ctrReaderDevice(7,2,0,0)"},
        {true, answered(5, true), "ctrReaderDevice(7,5,0,0)"},
        {true, answered(4, false), "ctrReaderDevice(7,4,0,0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        state = loop::CardFlowState{};
        device.answer = c.answer;
        device.cardInField = !c.queued;
        device.queue.clear();
        if (c.queued)
            device.queue.push_back(card(42, kQueuedCard));
        turn();
        device.cardInField = false;
        EXPECT_EQ(turn(), (Calls{c.shown}));
        EXPECT_FALSE(state.heldAction) << "shown once";
    }
}

TEST_F(Turn, QueuedCardsAreTakenInTurnSoOneFailingCardHoldsUpNoOther)
{
    // The service answers every card but the first, which it keeps failing
    // (say, with a fault for that one card).
    device.queue = {card(3, "AAAAAAAA\n"), card(5, "BBBBBBBB\n"), card(9, "CCCCCCCC\n")};
    device.gateOutcomeFor["AAAAAAAA\n"] = -1;
    std::vector<std::string> checked;
    for (int i = 0; i < 5; ++i) {
        after(loop::kLongestRetryDelay);
        for (const std::string &call : turn())
            if (call.starts_with("accessGate"))
                checked.push_back(call);
        state::DeviceAction shown;
        takeHeldAction(&shown);
    }
    EXPECT_EQ(checked,
              (Calls{"accessGate(AAAAAAAA\n)", "accessGate(BBBBBBBB\n)", "accessGate(CCCCCCCC\n)",
                     "accessGate(AAAAAAAA\n)", "accessGate(AAAAAAAA\n)"}));
    ASSERT_EQ(device.queue.size(), 1u);
    EXPECT_EQ(device.queue.front().id, 3);
}

TEST_F(Turn, RetriesBackOffFromAFailingServiceAndResumeAtItsFirstAnswer)
{
    using std::chrono::milliseconds;
    device.queue = {card(1, "AAAAAAAA\n")};
    device.gateOutcome = -1;
    const Calls poll{"getReaderUid(7)"};
    const Calls retry{"getReaderUid(7)", "readCardRecord()", "accessGate(AAAAAAAA\n)"};

    EXPECT_EQ(turn(), retry);
    // Each wait is twice the one before, up to the longest.
    for (const int waitMs : {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        SCOPED_TRACE(waitMs);
        after(milliseconds(waitMs - 1));
        EXPECT_EQ(turn(), poll) << "no queue query while the wait lasts";
        after(milliseconds(1));
        EXPECT_EQ(turn(), retry);
    }

    // A card presented meanwhile is checked at once, and queued.
    device.cardInField = true;
    EXPECT_EQ(turn(),
              (Calls{"getReaderUid(7)", "accessGate(4D3C2B1A\n)", "writeCardRecord(4D3C2B1A\n)"}));
    device.cardInField = false;

    // The service is back: its first answer (here to a card presented)
    // ends the wait, and the queue drains turn after turn, in turn: the card
    // queued after the one tried last comes first.
    device.gateOutcome = 0;
    device.cardInField = true;
    turn();
    device.cardInField = false;
    state::DeviceAction shown;
    ASSERT_TRUE(takeHeldAction(&shown));
    EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "readCardRecord()", "accessGate(4D3C2B1A\n)",
                             "deleteCardRecord(2)"}));
    ASSERT_TRUE(takeHeldAction(&shown));
    EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "readCardRecord()", "accessGate(AAAAAAAA\n)",
                             "deleteCardRecord(1)"}));
}

TEST_F(Turn, AnEmptyQueueIsQueriedAgainOnlyWhenItsFilesChangeOrAfterASecond)
{
    const Calls poll{"getReaderUid(7)"};
    const Calls query{"getReaderUid(7)", "readCardRecord()"};
    EXPECT_EQ(turn(), query);
    EXPECT_EQ(turn(), poll);
    after(loop::kEmptyQueueRecheck - std::chrono::milliseconds(1));
    EXPECT_EQ(turn(), poll);

    // A row added by someone else changes the files: found at once.
    device.queue.push_back(card(8, kQueuedCard));
    ++device.queueVersion;
    EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "readCardRecord()", "accessGate(04A1B2C3D4E5F6\n)",
                             "deleteCardRecord(8)"}));
    state::DeviceAction shown;
    ASSERT_TRUE(takeHeldAction(&shown));
    EXPECT_EQ(turn(), query);
    EXPECT_EQ(turn(), poll);

    // The files' word is trusted for a second at most.
    after(loop::kEmptyQueueRecheck);
    EXPECT_EQ(turn(), query);

    // A card the loop queued itself is found again after its wait.
    device.cardInField = true;
    device.gateOutcome = -1;
    turn();
    device.cardInField = false;
    device.gateOutcome = 0;
    after(loop::kFirstRetryDelay);
    EXPECT_EQ(turn(), (Calls{"getReaderUid(7)", "readCardRecord()", "accessGate(4D3C2B1A\n)",
                             "deleteCardRecord(1)"}));
    ASSERT_TRUE(takeHeldAction(&shown));

    // Without a stamp, every idle turn queries.
    device.stampFails = true;
    device.queue.clear();
    EXPECT_EQ(turn(), query);
    EXPECT_EQ(turn(), query);
}

// Every turn whose poll reads no card keeps the checks ready (a changed
// trust store read again before a card comes), before it looks at the
// queue; a turn with a card, or one that shows an answer, does not.
TEST_F(Turn, AnIdleTurnKeepsTheChecksReadyBeforeTheQueue)
{
    loop::TurnOperations ops = kRecordingOperations;
    ops.keepChecksReady = [](const char *readerDb) {
        EXPECT_STREQ(readerDb, kFiles.readerDb);
        record("keepChecksReady");
    };
    auto run = [&] {
        device.calls.clear();
        EXPECT_EQ(loop::optHardware(kFd, ops, state), 0);
        return device.calls;
    };
    EXPECT_EQ(run(), (Calls{"getReaderUid(7)", "keepChecksReady()", "readCardRecord()"}));
    EXPECT_EQ(run(), (Calls{"getReaderUid(7)", "keepChecksReady()"}));
    device.cardInField = true;
    EXPECT_EQ(run(), (Calls{"getReaderUid(7)", "accessGate(4D3C2B1A\n)"}));
    device.cardInField = false;
    EXPECT_EQ(run().size(), 1u) << "the answer shown";
    EXPECT_EQ(run(), (Calls{"getReaderUid(7)", "keepChecksReady()"}));
}

// A queued card the service answers but that cannot be deleted (a read-only
// or full /etc): logged once, checked again only after a wait that grows
// with every failed delete, while the cards behind it go on in turn.
TEST_F(Turn, ACardThatCannotBeDeletedIsLoggedOnceAndWaitsWhileTheOthersGoOn)
{
    using std::chrono::milliseconds;
    device.queue = {card(3, "AAAAAAAA\n"), card(5, "BBBBBBBB\n"), card(9, "CCCCCCCC\n")};
    device.undeletable = {3};
    state::DeviceAction shown;
    const auto idleTurn = [&] {
        testSupport::CapturedOutput out(1);
        const Calls calls = turn();
        takeHeldAction(&shown);
        return std::make_pair(calls, out.text());
    };
    const Calls passedOver{"getReaderUid(7)", "readCardRecord()"};
    const Calls quietRetry{"getReaderUid(7)", "readCardRecord()", "accessGate(AAAAAAAA\n)",
                           "deleteCardRecordSilently(3)"};

    EXPECT_EQ(idleTurn(),
              std::make_pair(Calls{"getReaderUid(7)", "readCardRecord()", "accessGate(AAAAAAAA\n)",
                                   "deleteCardRecord(3)"},
                             std::string("attempt to write a readonly database\n"
                                         "Card AAAAAAAA stays queued: it could not be deleted; "
                                         "it is checked again later\n")));
    // The answer was shown all the same (relay off), and the others follow.
    EXPECT_EQ(shown.relay, 0);
    EXPECT_EQ(idleTurn().first, (Calls{"getReaderUid(7)", "readCardRecord()",
                                       "accessGate(BBBBBBBB\n)", "deleteCardRecord(5)"}));
    EXPECT_EQ(idleTurn().first, (Calls{"getReaderUid(7)", "readCardRecord()",
                                       "accessGate(CCCCCCCC\n)", "deleteCardRecord(9)"}));

    // Then the stuck card alone: passed over until its wait is over, then
    // checked and deleted quietly; each failed delete doubles the wait (the
    // deletes of the others that worked started it afresh at 0.5 s).
    after(milliseconds(100));
    EXPECT_EQ(idleTurn(), std::make_pair(passedOver, std::string()));
    after(milliseconds(400));
    EXPECT_EQ(idleTurn(), std::make_pair(quietRetry, std::string()));
    for (const int waitMs : {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        SCOPED_TRACE(waitMs);
        after(milliseconds(waitMs - 1));
        EXPECT_EQ(idleTurn(), std::make_pair(passedOver, std::string()));
        after(milliseconds(1));
        EXPECT_EQ(idleTurn(), std::make_pair(quietRetry, std::string()));
    }

    // Once it can be deleted, the log says so, and the queue is empty.
    device.undeletable.clear();
    after(loop::kLongestRetryDelay);
    EXPECT_EQ(
        idleTurn(),
        std::make_pair(quietRetry,
                       std::string("Card AAAAAAAA deleted from the queue: deletes work again\n")));
    EXPECT_TRUE(device.queue.empty());
}

// The pace of the service's requests over 10 s of idle turns 30 ms apart,
// with every queued card granted and none deletable: one card, or more
// cards than the loop remembers.
TEST_F(Turn, UndeletableCardsAreCheckedAtTheBackOffsPaceNotTurnAfterTurn)
{
    const struct {
        int cards;
        int checksAtMost;
        int linesAtMost;
    } cases[] = {
        // 0, 0.5, 1.5, 3.5 and 7.5 s; SQLite's line and ours, once.
        {1, 5, 2},
        // Each card once, then one wait for the whole queue.
        {loop::kUndeletedCardsKept + 1, loop::kUndeletedCardsKept + 1 + 5,
         2 * (loop::kUndeletedCardsKept + 1) + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cards);
        device.queue.clear();
        device.undeletable.clear();
        for (int id = 1; id <= c.cards; ++id) {
            device.queue.push_back(card(id, "AAAAAAAA\n"));
            device.undeletable.insert(id);
        }
        state = loop::CardFlowState{};
        int checks = 0;
        std::string log;
        for (int t = 0; t < 10000; t += 30) {
            testSupport::CapturedOutput out(1);
            for (const std::string &call : turn())
                checks += call.starts_with("accessGate") ? 1 : 0;
            log += out.text();
            state::DeviceAction shown;
            takeHeldAction(&shown);
            after(std::chrono::milliseconds(30));
        }
        EXPECT_GE(checks, c.cards);
        EXPECT_LE(checks, c.checksAtMost);
        EXPECT_LE(std::count(log.begin(), log.end(), '\n'), c.linesAtMost) << log;
        EXPECT_EQ(device.queue.size(), static_cast<size_t>(c.cards));
    }
}

TEST_F(Turn, TheLogSaysWhetherACardWasQueuedOrLost)
{
    device.cardInField = true;
    device.gateOutcome = -1;
    {
        testSupport::CapturedOutput out(1);
        turn();
        EXPECT_EQ(out.text(), "Card 4D3C2B1A queued: it is checked again later\n");
    }
    device.writeOutcome = -1;
    {
        testSupport::CapturedOutput out(1);
        turn();
        EXPECT_EQ(out.text(), "Card 4D3C2B1A lost: it could not be queued\n");
    }
}

// The turns on a real line whose module stays silent, until the line goes
// (the pty's other end closed, as when a USB-serial adapter is unplugged):
// a silent reader keeps the turns going; a lost line ends them at once with
// the device's name and the reason, after a turn or so, not a spin.
TEST_F(Turn, ServingEndsWhenTheLineIsLostButNotWhileTheReaderIsSilent)
{
    base::ScopedFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const int fd = reader::open_port(ptsname(master.get()));
    ASSERT_GE(fd, 0);
    const base::ScopedFd line(fd);
    ASSERT_EQ(reader::set_port(fd, 9600, 8, 1, 'N'), 0);

    static std::atomic<int> polls;
    polls = 0;
    loop::TurnOperations ops = kRecordingOperations;
    ops.getReaderUid = [](int fd, char *cardNumber) {
        ++polls;
        return reader::getReaderUid(fd, cardNumber);
    };
    // The stand-ins are not thread-safe: this thread leaves them alone.
    testSupport::CapturedOutput out(1);
    auto served = std::async(std::launch::async,
                             [&] { return loop::serveReaderLine(fd, "/dev/ttySAC1", ops, state); });
    EXPECT_EQ(served.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout)
        << "a silent reader is no lost line";
    const int pollsBeforeLoss = polls;
    EXPECT_GE(pollsBeforeLoss, 2);
    master.reset();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(served.get(), -1);
    EXPECT_LE(polls - pollsBeforeLoss, 2);
    const std::string text = out.text();
    EXPECT_TRUE(text.starts_with("recv data timeout\n")) << text;
    EXPECT_TRUE(text.ends_with("\nSerial line /dev/ttySAC1 lost: hung up\n")) << text;
}

}  // namespace

namespace {

// What the supervisor of the test below heard, turn by turn: how many turns
// had run by then (each runs exactly one poll or one held action) and the
// count of answered checks it was handed.
std::vector<std::pair<size_t, unsigned long>> heard;
unsigned long gateCalls = 0;
unsigned long gateAnswers = 0;
std::vector<unsigned long> answersWhenHeard;

size_t turnsRun()
{
    return static_cast<size_t>(
        std::count_if(fake->calls.begin(), fake->calls.end(), [](const std::string &call) {
            return call.starts_with("getReaderUid") || call.starts_with("ctrReaderDevice");
        }));
}

}  // namespace

// The supervisor hears of every turn, right after it, with the checks the
// service answered so far; a check without an answer does not count. Its
// line-open note is the start-up's, not the turns'.
TEST_F(Turn, TheSupervisorHearsOfEveryTurnWithTheChecksAnsweredSoFar)
{
    base::ScopedFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const base::ScopedFd line(reader::open_port(ptsname(master.get())));
    ASSERT_TRUE(line.valid());

    heard.clear();
    answersWhenHeard.clear();
    gateCalls = gateAnswers = 0;
    device.cardInField = true;
    loop::TurnOperations ops = kRecordingOperations;
    // A card in every poll, paced so that the turns stay countable; every
    // other check gets no answer (the card is queued).
    ops.getReaderUid = [](int fd, char *cardNumber) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return kRecordingOperations.getReaderUid(fd, cardNumber);
    };
    ops.accessGate = [](const char *cardNumber, authorisation::GateAnswer *answer,
                        const authorisation::GateSources &sources) {
        fake->gateOutcome = gateCalls++ % 2 == 0 ? 0 : -1;
        const int outcome = kRecordingOperations.accessGate(cardNumber, answer, sources);
        gateAnswers += outcome == 0 ? 1 : 0;
        return outcome;
    };
    loop::LoopSupervisor supervisor;
    supervisor.turnDone = [](const loop::CardFlowState &state) {
        heard.emplace_back(turnsRun(), state.answeredChecks);
        answersWhenHeard.push_back(gateAnswers);
    };
    testSupport::CapturedOutput out(1);
    auto served = std::async(std::launch::async, [&] {
        return loop::serveReaderLine(line.get(), "/dev/ttySAC1", ops, state, supervisor);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    master.reset();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(2)), std::future_status::ready);

    ASSERT_GE(heard.size(), 10u);
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].first, i + 1) << "turn " << i;
        EXPECT_EQ(heard[i].second, answersWhenHeard[i]) << "turn " << i;
    }
    EXPECT_GE(gateAnswers, 2u);
    EXPECT_LT(gateAnswers, gateCalls) << "some checks got no answer";
}

// The card flow's events --------------------------------------------------------------

// The events a turn handed to the log, as "kind card light relay error",
// and for each whether the reader's frame had gone just before.
std::vector<std::string> handedEvents;
std::vector<int> handedCheckMs;
std::vector<bool> handedAfterFrame;

const loop::TurnOperations kEventOperations = [] {
    loop::TurnOperations ops = kRecordingOperations;
    ops.recordEvent = [](const storage::Event &event) {
        handedEvents.push_back(std::string(storage::eventKindName(event.kind)) + " " + event.card +
                               " " + std::to_string(event.light) + " " +
                               std::to_string(event.relay) + " " + event.error);
        handedCheckMs.push_back(event.checkMs);
        handedAfterFrame.push_back(!fake->calls.empty() &&
                                   fake->calls.back().rfind("ctrReaderDevice(", 0) == 0);
    };
    // Every check takes 30 ms of the fake clock.
    ops.accessGate = [](const char *cardNumber, authorisation::GateAnswer *answer,
                        const authorisation::GateSources &sources) {
        fake->clock += std::chrono::milliseconds(30);
        return kRecordingOperations.accessGate(cardNumber, answer, sources);
    };
    return ops;
}();

class CardEvents : public Turn {
protected:
    void SetUp() override
    {
        Turn::SetUp();
        handedEvents.clear();
        handedCheckMs.clear();
        handedAfterFrame.clear();
    }
    std::vector<std::string> eventsOfTurn()
    {
        handedEvents.clear();
        handedAfterFrame.clear();
        EXPECT_EQ(loop::optHardware(kFd, kEventOperations, state), 0);
        return handedEvents;
    }
};

using Events = std::vector<std::string>;

TEST_F(CardEvents, EachOutcomeIsOneEventWithWhatWasShownAndWhyNoAnswer)
{
    // Granted, refused: the light and relay held for the reader. The check's
    // turn hands nothing: its event goes once the frame that shows the
    // answer has gone, so that the log's writer never runs while the card
    // waits for its relay.
    device.cardInField = true;
    device.answer = answered(1, true);
    EXPECT_EQ(eventsOfTurn(), Events{});
    EXPECT_EQ(eventsOfTurn(), (Events{"granted 4D3C2B1A 1 1 "}));
    EXPECT_EQ(handedCheckMs, (std::vector<int>{30}));
    EXPECT_EQ(handedAfterFrame, (std::vector<bool>{true}));
    device.answer = answered(3, false);
    EXPECT_EQ(eventsOfTurn(), Events{});
    EXPECT_EQ(eventsOfTurn(), (Events{"refused 4D3C2B1A 3 0 "}));

    // No answer: the service goes down (once), the card is queued, or lost
    // when it cannot be queued; nothing is shown.
    device.gateOutcome = -1;
    EXPECT_EQ(eventsOfTurn(),
              (Events{"service_down  -1 -1 refused", "queued 4D3C2B1A -1 -1 refused"}));
    device.writeOutcome = -1;
    EXPECT_EQ(eventsOfTurn(), (Events{"lost 4D3C2B1A -1 -1 refused"}));
    device.writeOutcome = 0;

    // Retries that fail again are counted, not events.
    device.cardInField = false;
    for (int i = 0; i < 3; ++i) {
        after(loop::kLongestRetryDelay);
        EXPECT_EQ(eventsOfTurn(), Events{});
    }
    EXPECT_EQ(state.failedRetries, 3u);

    // The service back: up, then the queued card's answer, relay off.
    device.gateOutcome = 0;
    device.answer = answered(1, true);
    after(loop::kLongestRetryDelay);
    EXPECT_EQ(eventsOfTurn(), Events{});
    EXPECT_EQ(eventsOfTurn(), (Events{"service_up  -1 -1 ", "retry_granted 4D3C2B1A 1 0 "}));
    EXPECT_EQ(handedAfterFrame, (std::vector<bool>{true, true}));
    EXPECT_EQ(state.failedRetries, 0u);
    device.queue.push_back(card(9, kQueuedCard));
    ++device.queueVersion;
    device.answer = answered(2, false);
    EXPECT_EQ(eventsOfTurn(), Events{});
    EXPECT_EQ(eventsOfTurn(), (Events{"retry_refused 04A1B2C3D4E5F6 2 0 "}));
}

TEST_F(CardEvents, TheErrorSaysWhatEndedTheCheck)
{
    using authorisation::GateFailure;
    const struct {
        GateFailure failure;
        int httpStatus;
        const char *error;
    } cases[] = {
        {GateFailure::timeout, 0, "timeout"},
        {GateFailure::connect, 0, "refused"},
        {GateFailure::lookup, 0, "lookup"},
        {GateFailure::tls, 0, "tls"},
        {GateFailure::httpStatus, 500, "http 500"},
        {GateFailure::soapFault, 0, "soap fault"},
        {GateFailure::malformedReply, 0, "malformed reply"},
    };
    static authorisation::GateAnswer failed;
    loop::TurnOperations ops = kEventOperations;
    ops.accessGate = [](const char *, authorisation::GateAnswer *answer,
                        const authorisation::GateSources &) {
        *answer = failed;
        return -1;
    };
    device.cardInField = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        failed = authorisation::GateAnswer{};
        failed.failure = c.failure;
        failed.httpStatus = c.httpStatus;
        handedEvents.clear();
        loop::optHardware(kFd, ops, state);
        ASSERT_FALSE(handedEvents.empty());
        EXPECT_EQ(handedEvents.back(), std::string("queued 4D3C2B1A -1 -1 ") + c.error);
    }
}

// The module silent: polls that get not one byte make it silent once they
// have lasted readerSilentAfter since its last reply (or the first poll),
// one event and "not answering" in the health record; the next reply of any
// kind is one event back. A reply in between starts the count afresh.
TEST_F(CardEvents, TheReaderIsSilentAfterItsTimeWithoutAReplyAndBackAtTheNext)
{
    const auto silentTurns = [&](std::chrono::milliseconds lasting) {
        Events seen;
        // A silent poll costs its whole wait, half a second.
        for (auto spent = std::chrono::milliseconds{0}; spent < lasting;
             spent += std::chrono::milliseconds{500}) {
            const Events turn = eventsOfTurn();
            seen.insert(seen.end(), turn.begin(), turn.end());
            after(std::chrono::milliseconds{500});
        }
        return seen;
    };
    ASSERT_EQ(state.readerSilentAfter, std::chrono::milliseconds{10000});

    // Silent from the first poll: nothing for ten seconds, then once.
    device.moduleSilent = true;
    EXPECT_EQ(silentTurns(std::chrono::milliseconds{10000}), Events{});
    EXPECT_TRUE(state::readCardFlowHealth().readerAnswering);
    EXPECT_EQ(silentTurns(std::chrono::milliseconds{5000}), (Events{"reader_silent  -1 -1 "}));
    EXPECT_FALSE(state::readCardFlowHealth().readerAnswering);

    // "No card" is a reply: back, once.
    device.moduleSilent = false;
    EXPECT_EQ(eventsOfTurn(), (Events{"reader_back  -1 -1 "}));
    EXPECT_EQ(eventsOfTurn(), Events{});
    EXPECT_TRUE(state::readCardFlowHealth().readerAnswering);

    // Gaps shorter than the time, each ended by a reply (here a card read):
    // no event, however long the whole.
    for (int i = 0; i < 3; ++i) {
        device.moduleSilent = true;
        EXPECT_EQ(silentTurns(std::chrono::milliseconds{9500}), Events{});
        device.moduleSilent = false;
        device.cardInField = true;
        EXPECT_EQ(eventsOfTurn(), Events{});
        device.cardInField = false;
        EXPECT_EQ(eventsOfTurn(), (Events{"granted 4D3C2B1A 1 1 "}));  // shows the answer
    }
    EXPECT_TRUE(state::readCardFlowHealth().readerAnswering);

    // A shorter time of the site's own; the check of the card that ends it
    // keeps the health record's word on the module.
    state.readerSilentAfter = std::chrono::milliseconds{1000};
    device.moduleSilent = true;
    EXPECT_EQ(silentTurns(std::chrono::milliseconds{1500}), (Events{"reader_silent  -1 -1 "}));
    device.moduleSilent = false;
    device.cardInField = true;
    EXPECT_EQ(eventsOfTurn(), Events{});
    EXPECT_EQ(eventsOfTurn(), (Events{"reader_back  -1 -1 ", "granted 4D3C2B1A 1 1 "}));
    EXPECT_TRUE(state::readCardFlowHealth().readerAnswering);
}
