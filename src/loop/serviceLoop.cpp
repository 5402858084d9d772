#include "loop/serviceLoop.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "messages.h"
#include "reader/optReader.h"
#include "state/commandCodes.h"
#include "state/deviceState.h"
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
void noteCheck(CardFlowState &state, bool answered, const TurnOperations &ops)
{
    if (answered) {
        state.retryDelay = std::chrono::milliseconds{0};
        state.retryNotBefore = {};
        return;
    }
    state.retryDelay = longerDelay(state.retryDelay);
    state.retryNotBefore = ops.now() + state.retryDelay;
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
    storage::CardQueueStamp stamp;
    const bool stamped = ops.readCardQueueStamp(ops.files.cardDb, &stamp) == 0;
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
    const bool answered = ops.accessGate(pending->cardNum, &answer,
                                         authorisation::GateSources{ops.files.readerDb}) == 0;
    noteCheck(state, answered, ops);
    if (!answered)
        return;
    holdAnswer(state, answer, kRelayOff);
    deleteAnsweredCard(state, *pending, ops);
}

// Polls for a card. A card read goes to the access check; when the service
// cannot be asked, its number is queued for a later idle turn. The answer of
// a successful check is held and shown at the start of the next turn.
void runCardFlow(int fd, CardNumberBuffer &cardNumber, CardFlowState &state,
                 const TurnOperations &ops)
{
    if (ops.getReaderUid(fd, cardNumber.data()) != 0) {
        if (ops.keepChecksReady)
            ops.keepChecksReady(ops.files.readerDb);
        retryQueuedCard(state, ops);
        return;
    }
    authorisation::GateAnswer answer;
    const bool answered = ops.accessGate(cardNumber.data(), &answer,
                                         authorisation::GateSources{ops.files.readerDb}) == 0;
    noteCheck(state, answered, ops);
    if (answered) {
        holdAnswer(state, answer, answer.openRelay ? kRelayOpen : kRelayOff);
        return;
    }
    const char *card = cardNumber.data();
    if (ops.writeCardRecord(ops.files.cardDb, card) == 0)
        base::log<kCardQueued>(printableLength(card), card);
    else
        base::log<kCardLost>(printableLength(card), card);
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
    .readCardQueueStamp = storage::readCardQueueStamp,
    .now = std::chrono::steady_clock::now,
    .keepChecksReady = authorisation::keepChecksReady,
};

int optHardware(int fd, const TurnOperations &ops, CardFlowState &state)
{
    CardNumberBuffer cardNumber{};

    if (state.heldAction) {
        const state::DeviceAction held = *state.heldAction;
        state.heldAction.reset();
        ops.ctrReaderDevice(fd, held.light, held.buzzer, held.relay);
        return 0;
    }

    state::ReaderCommandArgs args;
    const int code = state::takeReaderCommand(&args);
    if (code == state::OPT_READ_UID)
        runCardFlow(fd, cardNumber, state, ops);
    else if (state::isReaderCommand(code))
        runPostedCommand(fd, code, args, ops);
    // 0x96 and any other value: nothing to do in this turn.
    return 0;
}

int serveReaderLine(int fd, const char *path, const TurnOperations &ops, CardFlowState &state)
{
    // Looked at after every turn: a lost line makes every exchange fail at
    // once, and turns on it would only spin.
    for (;;) {
        optHardware(fd, ops, state);
        if (const char *why = reader::serialLineLost(fd)) {
            base::log<kSerialLineLost>(path, why);
            return -1;
        }
    }
}

void handle_event(const base::Paths &files)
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
    // The line lost is ended like a line missing at start-up, not reopened
    // here: the service manager starts the daemon again after its pause,
    // and a dead adapter shows as a failing unit instead of hiding in a
    // loop of reopens.
    TurnOperations ops = kDeviceOperations;
    ops.files = files;
    // The loop runs on this thread only, so its state needs no lock.
    CardFlowState state;
    serveReaderLine(fd, kSerialPath, ops, state);
    base::exitFatal();
}

}  // namespace loop
