// Reader service loop: owns the serial line and runs one turn after another.
//
// A turn does exactly one thing, in this order of precedence: the device
// action that the previous turn's access check left (the loop holds it in
// its card flow state), else the reader command
// that the command server posted, else a poll for a card with its card flow
// (a card read goes to the access check and is queued when the service could
// not be asked; no card read retries one queued card).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "state/deviceState.h"
#include "storage/events.h"
#include "storage/offlineCache.h"
#include "storage/storage.h"

namespace loop {

// What a turn calls beyond the shared device state: the reader commands, the
// access check and the pending card queue, with the signatures of the real
// operations, and the files it calls them on. The daemon runs its turns with
// kDeviceOperations and the files its start-up hands down; tests hand in
// operations and files of their own to watch a turn at work.
struct TurnOperations {
    base::Paths files{};  // the access check's readerDb, the queue's cardDb
    int (*setReaderInfo)(int fd, uint8_t tRelay, uint8_t tLight, uint8_t tBuzzer, uint8_t status);
    int (*getReaderInfo)(int fd, uint8_t *tRelay, uint8_t *tLight, uint8_t *tBuzzer,
                         uint8_t *status);
    int (*ctrReaderBuzzer)(int fd, int flag);
    int (*ctrReaderRelay)(int fd, int flag);
    int (*ctrReaderLight)(int fd, int flag);
    int (*ctrReaderDevice)(int fd, uint8_t light, uint8_t buzzer, uint8_t relay);
    int (*getReaderUid)(int fd, char *cardNumber);
    int (*accessGate)(const char *cardNumber, authorisation::GateAnswer *answer,
                      const authorisation::GateSources &sources);
    int (*writeCardRecord)(const char *path, const char *cardNum);
    storage::PendingCardPtr (*readCardRecordAfter)(const char *path, int32_t lastId);
    int (*deleteCardRecord)(const char *path, int32_t id, storage::FailureReport report);
    int (*readDatabaseStamp)(const char *path, storage::DatabaseStamp *stamp);
    std::chrono::steady_clock::time_point (*now)();
    // Hands an event of the card flow to the event log (null: none kept).
    // Called once the answer is held or the card queued; it must not wait.
    void (*recordEvent)(const storage::Event &event) = nullptr;
    // Called by every turn whose poll read no card, before the queue: keeps
    // what the access check needs ready (authorisation::keepChecksReady,
    // with the files' readerDb). Null: nothing.
    void (*keepChecksReady)(const char *readerDb) = nullptr;
};

// What the card flow carries from one turn to the next.
//  - The service's answer to a check is held and shown by the next turn
//    (0x97): its light code, the buzzer off, and the relay as the service
//    said, or off for a queued card checked again: that card was presented
//    long ago, and whoever stands at the door now is not its holder.
//  - The queue is taken in turn: each retry takes the queued card after the
//    one tried last (by id, wrapping around), so that one card the service
//    keeps failing cannot hold up the cards behind it.
//  - A failing service is not asked again at once: after a check that got no
//    answer, queued cards wait `retryDelay` (from 0.5 s, doubling while
//    checks fail, at most 30 s); the first answer ends the wait. A card just
//    presented is always checked at once.
//  - An idle turn does not query a queue it found empty while the queue's
//    files are unchanged since (the loop is the queue's only writer, but an
//    installer may add rows too), for at most kEmptyQueueRecheck.
//  - A queued card that the service answered but that could not be deleted
//    (a read-only or full /etc) stays queued and is logged once: it is
//    remembered in `undeleted` and passed over until its own wait is over,
//    while the cards behind it go on in turn. The wait runs from 0.5 s,
//    doubling with every delete that fails, up to 30 s; a delete that works
//    starts it afresh. A remembered card is deleted quietly; once that
//    works, the log says so. The memory holds kUndeletedCardsKept cards and
//    is cleared when the queue is found empty (its rows are gone); a card
//    beyond it is logged every time and makes the whole queue wait.
inline constexpr int kUndeletedCardsKept = 16;

struct UndeletedCard {
    int32_t id = 0;
    std::chrono::steady_clock::time_point notBefore{};
};

// How long the module may leave every poll without a byte of a reply before
// it counts as silent (an event, and "not answering" in the health record).
// A silent module costs a poll's whole wait, 0.5 s, so this is some twenty
// polls: more than a module's own restart or a glitch on the line, and
// still soon enough for a site to send someone to a reader torn off its
// wall. The configuration file's [events] reader_silent_after changes it.
inline constexpr std::chrono::milliseconds kReaderSilentAfter{10000};

// The offline decision of the card flow, kept with its state. With no cache
// (mode closed, the default) nothing of it is on a card's path.
//  - A presented card whose check got no answer and that the cache
//    remembers is shown its remembered light with the relay on; it is still
//    queued, and its event is granted_offline.
//  - While the service is known to be down (the last check got no answer) a
//    presented card's check has deadlineWhenDown; queued cards keep the full
//    deadline, and the first answer brings it back for presented cards too.
//  - Each answer of the service changes the cache once its frame has gone
//    to the reader (`change`, made by the next turn after the frame): a
//    grant with the relay on is remembered, any other answer forgets the
//    card. A cache that cannot be written costs a warning (at most one a
//    kOfflineWarningInterval) and never a card.
//  - A refusal that could not be written to the cache must still shut the
//    card out: such cards are kept in `unforgotten` until a later write for
//    them works, and when more than kUnforgottenKept are, the cache lets no
//    card through for the life of the process.
inline constexpr int kUnforgottenKept = 16;
struct OfflineDecision {
    storage::OfflineCache *cache = nullptr;  // the loop's connection, or null
    std::chrono::milliseconds deadlineWhenDown{1000};
    enum class Change : uint8_t { none, remember, forget };
    Change change = Change::none;
    char card[storage::kOfflineCardSize] = "";
    int light = 0;
    int64_t grantedMs = 0;
    // Cards let through by the cache since the last answer of the service.
    unsigned long grantsSinceAnswer = 0;
    bool warned = false;
    std::chrono::steady_clock::time_point warnedAt{};
    std::array<std::array<char, storage::kOfflineCardSize>, kUnforgottenKept> unforgotten{};
    int unforgottenCount = 0;
    bool untrusted = false;
};
inline constexpr std::chrono::seconds kOfflineWarningInterval{60};

// The events of one turn, handed to the event log once the turn's frame
// has gone to the reader (at the turn's end when it sends none), so that no
// work of the log's writer runs while a card waits for its relay. A turn
// makes at most a card's event and the service's and the module's changes;
// one more than fits is handed at once.
inline constexpr int kTurnEventsKept = 4;
struct TurnEvents {
    std::array<storage::Event, kTurnEventsKept> events{};
    int count = 0;
};

struct CardFlowState {
    std::optional<state::DeviceAction> heldAction;
    TurnEvents turnEvents;
    int32_t lastTriedId = INT32_MIN;
    std::chrono::milliseconds retryDelay{0};
    std::chrono::steady_clock::time_point retryNotBefore{};
    bool queueFoundEmpty = false;
    storage::DatabaseStamp emptyQueueStamp;
    std::chrono::steady_clock::time_point queueFoundEmptyAt{};
    std::array<UndeletedCard, kUndeletedCardsKept> undeleted{};
    int undeletedCount = 0;
    std::chrono::milliseconds deleteRetryDelay{0};
    // Checks the service answered, fresh cards and queued ones alike.
    unsigned long answeredChecks = 0;
    // Whether the last check got an answer (a start counts as answered, so
    // the first check without one is the service going down), and the
    // queued cards checked again without an answer since the last answer:
    // those are counted, not each an event.
    bool serviceAnswering = true;
    unsigned long failedRetries = 0;
    // Whether the module answers polls (true at the start), when a poll
    // last got a reply (none yet: the first poll starts the count), and how
    // long without one makes it silent. Going silent and coming back are
    // events of their own.
    bool readerAnswering = true;
    std::optional<std::chrono::steady_clock::time_point> readerAnsweredAt;
    std::chrono::milliseconds readerSilentAfter{kReaderSilentAfter};
    OfflineDecision offline;
};

inline constexpr std::chrono::milliseconds kFirstRetryDelay{500};
inline constexpr std::chrono::milliseconds kLongestRetryDelay{30000};
// How long an empty queue is trusted on its files' word alone: a file system
// with coarse timestamps could hide a change made within the same tick.
inline constexpr std::chrono::milliseconds kEmptyQueueRecheck{1000};

// The reader link on the serial line, the access check against the stored
// service and the pending card queue. Its `files` are empty: the caller
// gives them.
extern const TurnOperations kDeviceOperations;

// One turn with the given operations and card flow state. Always returns 0.
int optHardware(int fd, const TurnOperations &ops, CardFlowState &state);

// Runs turns on the reader's line `fd`, the device `path`, for as long as
// the line lasts. Once serialLineLost finds it gone (the adapter unplugged,
// the module dead) it logs "Serial line <path> lost: <reason>" and returns
// -1. A reader that is only silent keeps the turns going.
// What the loop tells whoever supervises it (the service manager, through
// the start-up chain): a null member is not called, and without one the loop
// does exactly what it does alone.
struct LoopSupervisor {
    // Once the line is open and configured, before the first turn.
    void (*lineOpen)() = nullptr;
    // After every turn, with the card flow state that the turn left.
    void (*turnDone)(const CardFlowState &state) = nullptr;
};

int serveReaderLine(int fd, const char *path, const TurnOperations &ops, CardFlowState &state,
                    const LoopSupervisor &supervisor = {});

// Opens and configures "/dev/ttySAC1" and runs turns on it with the
// device's operations on `files`. Ends the process with the fatal status
// when the line cannot be opened or is lost: the service manager starts the
// daemon again, which then waits for the device by failing to open it. The
// supervisor hears of the open line and of every turn. The module is silent
// after `readerSilentAfter` without a reply. `offline` is the offline
// decision the card flow starts with (its cache the caller's).
[[noreturn]] void handle_event(const base::Paths &files, const LoopSupervisor &supervisor = {},
                               std::chrono::milliseconds readerSilentAfter = kReaderSilentAfter,
                               const OfflineDecision &offline = {});

}  // namespace loop
