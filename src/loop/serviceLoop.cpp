#include "loop/serviceLoop.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "messages.h"
#include "offlineDecision.h"
#include "reader/optReader.h"
#include "state/commandCodes.h"
#include "state/deviceState.h"
#include "state/health.h"
#include "storage/storage.h"

namespace loop {

namespace {

// The reader module's UART and its line format.
constexpr char kSerialPath[] = "/dev/ttySAC1";
constexpr int kSerialSpeed = 9600;
constexpr int kSerialDataBits = 8;
constexpr int kSerialStopBits = 1;
constexpr char kSerialParity = 'N';

using CardNumberBuffer = std::array<char, reader::kCardNumberSize>;

// The relay value of a device action that leaves the door locked, and the
// buzzer of every answer shown.
constexpr uint8_t kRelayOff = 0;
constexpr uint8_t kRelayOpen = 1;
constexpr uint8_t kBuzzerOff = 0;

// Runs a command that the TCP thread posted and hands its outcome back. The
// command was already taken (opt back at 0x95) before the reader is spoken to.
void runPostedCommand(int fd, int code, const state::ReaderCommandArgs &args,
                      const TurnOperations &ops)
{
    int outcome = -1;
    state::ReaderParams readBack;
    switch (code) {
    case state::OPT_SET_READER_INFO:
        outcome = ops.setReaderInfo(fd, args.params.tRelay, args.params.tLight, args.params.tBuzzer,
                                    args.params.status);
        break;
    case state::OPT_GET_READER_INFO:
        outcome = ops.getReaderInfo(fd, &readBack.tRelay, &readBack.tLight, &readBack.tBuzzer,
                                    &readBack.status);
        break;
    case state::OPT_CTR_BUZZER:
        outcome = ops.ctrReaderBuzzer(fd, args.action);
        break;
    case state::OPT_CTR_RELAY:
        outcome = ops.ctrReaderRelay(fd, args.action);
        break;
    case state::OPT_CTR_LIGHT:
        outcome = ops.ctrReaderLight(fd, args.action);
        break;
    case state::OPT_CTR_DEVICE:
        outcome = ops.ctrReaderDevice(fd, args.device.light, args.device.buzzer, args.device.relay);
        break;
    default:
        // takeReaderCommand only takes the six codes above.
        return;
    }
    const bool readValues = code == state::OPT_GET_READER_INFO && outcome == 0;
    state::completeReaderCommand(code, outcome, readValues ? &readBack : nullptr);
}

// The card number as the log shows it: without its line feed.
int printableLength(const char *cardNumber)
{
    return static_cast<int>(std::strcspn(cardNumber, "\n"));
}

using Milliseconds = std::chrono::milliseconds;

// Why a check got no answer, as its event says it.
void setFailureText(storage::Event &event, const authorisation::GateAnswer &answer)
{
    using authorisation::GateFailure;
    switch (answer.failure) {
    case GateFailure::none:
        return;
    case GateFailure::httpStatus:
        std::snprintf(event.error, sizeof event.error, "http %d", answer.httpStatus);
        return;
    case GateFailure::setup:
        storage::setEventText(event.error, "setup");
        return;
    case GateFailure::url:
        storage::setEventText(event.error, "url");
        return;
    case GateFailure::lookup:
        storage::setEventText(event.error, "lookup");
        return;
    case GateFailure::connect:
        storage::setEventText(event.error, "refused");
        return;
    case GateFailure::timeout:
        storage::setEventText(event.error, "timeout");
        return;
    case GateFailure::tls:
        storage::setEventText(event.error, "tls");
        return;
    case GateFailure::soapFault:
        storage::setEventText(event.error, "soap fault");
        return;
    case GateFailure::replyTooLarge:
        storage::setEventText(event.error, "reply too large");
        return;
    case GateFailure::malformedReply:
        storage::setEventText(event.error, "malformed reply");
        return;
    }
}

// One check of a card, as its event tells it: the card, how long the check
// took, and what was shown (the held action) or why there was no answer.
struct CheckOutcome {
    const char *cardNumber;
    const authorisation::GateAnswer *answer;
    Milliseconds took;
};

// Keeps `event` for the end of the turn (handTurnEvents).
void noteEvent(CardFlowState &state, const storage::Event &event, const TurnOperations &ops)
{
    TurnEvents &kept = state.turnEvents;
    if (kept.count < kTurnEventsKept)
        kept.events[static_cast<size_t>(kept.count++)] = event;
    else
        ops.recordEvent(event);
}

// Hands the turn's events to the log, in the order they came about.
void handTurnEvents(CardFlowState &state, const TurnOperations &ops)
{
    TurnEvents &kept = state.turnEvents;
    for (int i = 0; i < kept.count; ++i)
        ops.recordEvent(kept.events[static_cast<size_t>(i)]);
    kept.count = 0;
}

void recordCardEvent(storage::EventKind kind, const CheckOutcome &check, CardFlowState &state,
                     const TurnOperations &ops)
{
    if (ops.recordEvent == nullptr)
        return;
    storage::Event event;
    event.kind = kind;
    std::snprintf(event.card, sizeof event.card, "%.*s",
                  static_cast<int>(std::strcspn(check.cardNumber, "\n")), check.cardNumber);
    event.checkMs = static_cast<int>(check.took.count());
    if ((check.answer->answered || kind == storage::EventKind::grantedOffline) &&
        state.heldAction) {
        event.light = state.heldAction->light;
        event.relay = state.heldAction->relay;
    }
    setFailureText(event, *check.answer);
    noteEvent(state, event, ops);
}

void recordServiceEvent(storage::EventKind kind, const authorisation::GateAnswer &answer,
                        CardFlowState &state, const TurnOperations &ops)
{
    if (ops.recordEvent == nullptr)
        return;
    storage::Event event;
    event.kind = kind;
    setFailureText(event, answer);
    noteEvent(state, event, ops);
}

// The check of `cardNumber`, timed.
bool checkCard(const char *cardNumber, authorisation::GateAnswer *answer, Milliseconds *took,
               const TurnOperations &ops, int deadlineMs = authorisation::kFullCheckDeadlineMs)
{
    const auto start = ops.now();
    const bool answered =
        ops.accessGate(cardNumber, answer,
                       authorisation::GateSources{ops.files.readerDb, nullptr, deadlineMs}) == 0;
    *took = std::chrono::duration_cast<Milliseconds>(ops.now() - start);
    return answered;
}

// The wait after `delay`: the first one, or twice as long, up to the longest.
std::chrono::milliseconds longerDelay(std::chrono::milliseconds delay)
{
    return delay < kFirstRetryDelay ? kFirstRetryDelay : std::min(delay * 2, kLongestRetryDelay);
}

// The service's answer, held for the next turn to show.
void holdAnswer(CardFlowState &state, const authorisation::GateAnswer &answer, uint8_t relay)
{
    state.heldAction =
        state::DeviceAction{static_cast<uint8_t>(answer.lightCode), kBuzzerOff, relay};
}

// Every answer of the service ends the wait for a failing one; every check
// that got none makes queued cards wait, longer each time.
// The service going down (the first check without an answer after one with)
// and coming back are events of their own.
void noteCheck(CardFlowState &state, bool answered, const authorisation::GateAnswer &answer,
               const TurnOperations &ops)
{
    if (answered != state.serviceAnswering) {
        state.serviceAnswering = answered;
        recordServiceEvent(answered ? storage::EventKind::serviceUp
                                    : storage::EventKind::serviceDown,
                           answer, state, ops);
    }
    if (answered) {
        state.failedRetries = 0;
        state.offline.grantsSinceAnswer = 0;
        ++state.answeredChecks;
        state.retryDelay = std::chrono::milliseconds{0};
        state.retryNotBefore = {};
        return;
    }
    state.retryDelay = longerDelay(state.retryDelay);
    state.retryNotBefore = ops.now() + state.retryDelay;
}

// What CMD_GetStatus tells of the card flow, after each check.
void publishHealth(const CardFlowState &state, bool answered)
{
    state::CardFlowHealth health = state::readCardFlowHealth();
    health.serviceAnswering = state.serviceAnswering;
    health.readerAnswering = state.readerAnswering;
    if (answered) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        health.lastAnsweredMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    health.retryDelayMs = state.retryDelay.count();
    health.failedRetries = state.failedRetries;
    health.offlineCached = state.offline.cache != nullptr;
    health.offlineGrants = state.offline.grantsSinceAnswer;
    state::publishCardFlowHealth(health);
}

void recordDeviceEvent(storage::EventKind kind, CardFlowState &state, const TurnOperations &ops)
{
    if (ops.recordEvent == nullptr)
        return;
    storage::Event event;
    event.kind = kind;
    noteEvent(state, event, ops);
}

// What a poll told of the module: any reply (a card, "no card", even a
// malformed one) is an answer; a poll without a byte in time is none. The
// module goes silent once polls went unanswered for readerSilentAfter, and
// is back with the next answer; the health record follows each change.
void noteReaderAnswer(CardFlowState &state, bool answered, const TurnOperations &ops)
{
    const auto now = ops.now();
    if (answered || !state.readerAnsweredAt)
        state.readerAnsweredAt = now;
    const bool answering = answered || (state.readerAnswering &&
                                        now - *state.readerAnsweredAt < state.readerSilentAfter);
    if (answering == state.readerAnswering)
        return;
    state.readerAnswering = answering;
    state::CardFlowHealth health = state::readCardFlowHealth();
    health.readerAnswering = answering;
    state::publishCardFlowHealth(health);
    recordDeviceEvent(answering ? storage::EventKind::readerBack : storage::EventKind::readerSilent,
                      state, ops);
}

// The remembered card `id` that could not be deleted, or nullptr.
UndeletedCard *findUndeleted(CardFlowState &state, int32_t id)
{
    for (int i = 0; i < state.undeletedCount; ++i)
        if (state.undeleted[i].id == id)
            return &state.undeleted[i];
    return nullptr;
}

void forgetUndeleted(CardFlowState &state, const UndeletedCard *card)
{
    const auto at = state.undeleted.begin() + (card - state.undeleted.data());
    std::copy(at + 1, state.undeleted.begin() + state.undeletedCount, at);
    --state.undeletedCount;
}

// Deletes a queued card the service has answered. A delete that fails
// leaves the card queued; it is logged (SQLite's line, then ours) only the
// first time, and the card waits before it is checked again, so that a
// read-only or full /etc does not have the service asked about it turn after
// turn. The cards behind it are not held up.
void deleteAnsweredCard(CardFlowState &state, const storage::PendingCard &card,
                        const TurnOperations &ops)
{
    UndeletedCard *known = findUndeleted(state, card.id);
    const int deleted = ops.deleteCardRecord(ops.files.cardDb, card.id,
                                             known ? storage::FailureReport::Silent
                                                   : storage::FailureReport::Printed);
    const int length = printableLength(card.cardNum);
    if (deleted == 0) {
        state.deleteRetryDelay = std::chrono::milliseconds{0};
        if (known) {
            forgetUndeleted(state, known);
            base::log<kCardDeletedNow>(length, card.cardNum);
        }
        return;
    }
    state.deleteRetryDelay = longerDelay(state.deleteRetryDelay);
    const auto notBefore = ops.now() + state.deleteRetryDelay;
    if (known) {
        known->notBefore = notBefore;
        return;
    }
    base::log<kCardNotDeleted>(length, card.cardNum);
    if (state.undeletedCount < kUndeletedCardsKept) {
        state.undeleted[state.undeletedCount++] = UndeletedCard{card.id, notBefore};
        return;
    }
    // No room to remember it: then the whole queue waits instead.
    state.retryNotBefore = std::max(state.retryNotBefore, notBefore);
}

// The next queued card in turn, or nullptr. A queue found empty is not
// queried again while its files are unchanged (and not for longer than
// kEmptyQueueRecheck): most idle turns of a working reader find it empty.
// The stamp is taken before the query, so a row added after it changes the
// next stamp.
storage::PendingCardPtr takeQueuedCard(CardFlowState &state, const TurnOperations &ops)
{
    storage::DatabaseStamp stamp;
    const bool stamped = ops.readDatabaseStamp(ops.files.cardDb, &stamp) == 0;
    if (state.queueFoundEmpty && stamped && stamp == state.emptyQueueStamp &&
        ops.now() - state.queueFoundEmptyAt < kEmptyQueueRecheck)
        return nullptr;
    storage::PendingCardPtr pending = ops.readCardRecordAfter(ops.files.cardDb, state.lastTriedId);
    // The cards that could not be deleted are gone too.
    if (!pending)
        state.undeletedCount = 0;
    state.queueFoundEmpty = !pending && stamped;
    if (state.queueFoundEmpty) {
        state.emptyQueueStamp = stamp;
        state.queueFoundEmptyAt = ops.now();
    }
    return pending;
}

// A queued card is checked again in a turn whose poll reads no card, once
// the wait for a failing service is over. The record is deleted only once
// the service has answered; otherwise it stays for a later idle turn. A card
// that could not be deleted is passed over until its own wait is over: the
// next turn takes the card after it.
//
// The answer is shown on the reader like any other, but with the relay off:
// the card was presented long ago, and whoever stands at the door now is not
// its holder.
void retryQueuedCard(CardFlowState &state, const TurnOperations &ops)
{
    if (ops.now() < state.retryNotBefore)
        return;
    storage::PendingCardPtr pending = takeQueuedCard(state, ops);
    if (!pending)
        return;
    state.lastTriedId = pending->id;
    const UndeletedCard *undeleted = findUndeleted(state, pending->id);
    if (undeleted && ops.now() < undeleted->notBefore)
        return;
    authorisation::GateAnswer answer;
    Milliseconds took{};
    const bool answered = checkCard(pending->cardNum, &answer, &took, ops);
    noteCheck(state, answered, answer, ops);
    if (!answered)
        ++state.failedRetries;
    publishHealth(state, answered);
    if (!answered)
        return;
    holdAnswer(state, answer, kRelayOff);
    noteAnswerForCache(state, pending->cardNum, answer);
    recordCardEvent(answer.openRelay ? storage::EventKind::retryGranted
                                     : storage::EventKind::retryRefused,
                    CheckOutcome{pending->cardNum, &answer, took}, state, ops);
    deleteAnsweredCard(state, *pending, ops);
}

// Polls for a card. A card read goes to the access check; when the service
// cannot be asked, its number is queued for a later idle turn. The answer of
// a successful check is held and shown at the start of the next turn.
void runCardFlow(int fd, CardNumberBuffer &cardNumber, CardFlowState &state,
                 const TurnOperations &ops)
{
    const int polled = ops.getReaderUid(fd, cardNumber.data());
    noteReaderAnswer(state, polled != reader::kReaderSilent, ops);
    if (polled != 0) {
        if (ops.keepChecksReady)
            ops.keepChecksReady(ops.files.readerDb);
        retryQueuedCard(state, ops);
        return;
    }
    authorisation::GateAnswer answer;
    Milliseconds took{};
    const bool answered =
        checkCard(cardNumber.data(), &answer, &took, ops, presentedCheckDeadlineMs(state));
    noteCheck(state, answered, answer, ops);
    publishHealth(state, answered);
    const CheckOutcome check{cardNumber.data(), &answer, took};
    if (answered) {
        holdAnswer(state, answer, answer.openRelay ? kRelayOpen : kRelayOff);
        noteAnswerForCache(state, cardNumber.data(), answer);
        recordCardEvent(answer.openRelay ? storage::EventKind::granted
                                         : storage::EventKind::refused,
                        check, state, ops);
        return;
    }
    const char *card = cardNumber.data();
    // A card the offline cache remembers is let through and queued all the
    // same: the service hears of it when it is back.
    const bool grantedOffline = grantOffline(state, card, ops);
    if (grantedOffline)
        publishHealth(state, false);
    using storage::EventKind;
    if (ops.writeCardRecord(ops.files.cardDb, card) == 0) {
        base::log<kCardQueued>(printableLength(card), card);
        recordCardEvent(grantedOffline ? EventKind::grantedOffline : EventKind::queued, check,
                        state, ops);
    } else {
        base::log<kCardLost>(printableLength(card), card);
        recordCardEvent(grantedOffline ? EventKind::grantedOffline : EventKind::lost, check, state,
                        ops);
    }
}

}  // namespace

const TurnOperations kDeviceOperations{
    .setReaderInfo = reader::setReaderInfo,
    .getReaderInfo = reader::getReaderInfo,
    .ctrReaderBuzzer = reader::ctrReaderBuzzer,
    .ctrReaderRelay = reader::ctrReaderRelay,
    .ctrReaderLight = reader::ctrReaderLight,
    .ctrReaderDevice = reader::ctrReaderDevice,
    .getReaderUid = reader::getReaderUid,
    .accessGate = authorisation::accessGate,
    .writeCardRecord = storage::writeCardRecord,
    .readCardRecordAfter = storage::readCardRecordAfter,
    .deleteCardRecord = storage::deleteCardRecord,
    .readDatabaseStamp = storage::readDatabaseStamp,
    .now = std::chrono::steady_clock::now,
    .recordEvent = storage::recordEvent,
    .keepChecksReady = authorisation::keepChecksReady,
};

int optHardware(int fd, const TurnOperations &ops, CardFlowState &state)
{
    CardNumberBuffer cardNumber{};

    if (state.heldAction) {
        const state::DeviceAction held = *state.heldAction;
        state.heldAction.reset();
        ops.ctrReaderDevice(fd, held.light, held.buzzer, held.relay);
        // The answer's change to the offline cache and its events wait for
        // its frame.
        applyCacheChange(state, ops);
        handTurnEvents(state, ops);
        return 0;
    }

    state::ReaderCommandArgs args;
    const int code = state::takeReaderCommand(&args);
    if (code == state::OPT_READ_UID)
        runCardFlow(fd, cardNumber, state, ops);
    else if (state::isReaderCommand(code))
        runPostedCommand(fd, code, args, ops);
    // 0x96 and any other value: nothing to do in this turn.
    if (!state.heldAction)
        handTurnEvents(state, ops);
    return 0;
}

int serveReaderLine(int fd, const char *path, const TurnOperations &ops, CardFlowState &state,
                    const LoopSupervisor &supervisor)
{
    // Looked at after every turn: a lost line makes every exchange fail at
    // once, and turns on it would only spin.
    for (;;) {
        optHardware(fd, ops, state);
        if (supervisor.turnDone != nullptr)
            supervisor.turnDone(state);
        if (const char *why = reader::serialLineLost(fd)) {
            base::log<kSerialLineLost>(path, why);
            // The frame they waited for will not go: the events still do.
            handTurnEvents(state, ops);
            return -1;
        }
    }
}

void handle_event(const base::Paths &files, const LoopSupervisor &supervisor,
                  std::chrono::milliseconds readerSilentAfter, const OfflineDecision &offline)
{
    const int fd = reader::open_port(kSerialPath);
    if (fd < 0) {
        // No reader to serve: running turns on an invalid descriptor would
        // only spin. Ending the process lets the board's service manager
        // report the failure and start the daemon again once the UART is
        // there. open_port has printed its message; exit flushes it.
        base::exitFatal();
    }
    // A failed configuration leaves the line as it was; the loop runs anyway.
    reader::set_port(fd, kSerialSpeed, kSerialDataBits, kSerialStopBits, kSerialParity);
    if (supervisor.lineOpen != nullptr)
        supervisor.lineOpen();
    // The line lost is ended like a line missing at start-up, not reopened
    // here: the service manager starts the daemon again after its pause,
    // and a dead adapter shows as a failing unit instead of hiding in a
    // loop of reopens.
    TurnOperations ops = kDeviceOperations;
    ops.files = files;
    // The loop runs on this thread only, so its state needs no lock.
    CardFlowState state;
    state.readerSilentAfter = readerSilentAfter;
    state.offline = offline;
    publishHealth(state, false);
    serveReaderLine(fd, kSerialPath, ops, state, supervisor);
    base::exitFatal();
}

}  // namespace loop
