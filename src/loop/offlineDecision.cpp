/*
 * Lets a card through on a remembered grant while the service gives no answer, and keeps the cache
 * in step with the answers it does give. An answer is first only noted in the card flow state; a
 * later turn writes it to the cache, once the reader has its frame. A refusal that could not be
 * written stays in a short list in memory, which every offline grant is checked against. All state
 * lives in OfflineDecision, so the functions here rely on the loop calling them from one thread.
 */
#include "offlineDecision.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "messages.h"

namespace loop {

namespace {

// The cache keeps wall-clock times: its grants outlive the process.
int64_t wallClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Widened before the multiplication, which could overflow a 32-bit time_t. 5 s and 250000000
    // ns give 5250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int printable(const char *cardNumber)
{
    return static_cast<int>(std::strcspn(cardNumber, "\n"));
}

// A failed write or look-up of the cache: one warning, then at most one
// every kOfflineWarningInterval.
void warnOnce(OfflineDecision &offline, const TurnOperations &ops, const char *what,
              const char *why)
{
    // All cache failures share this one interval, so a failed look-up also silences a failed write
    // that follows within it.
    const auto now = ops.now();
    if (offline.warned && now - offline.warnedAt < kOfflineWarningInterval)
        return;
    offline.warned = true;
    offline.warnedAt = now;
    base::log<kOfflineCacheFailed>(what, why);
}

// The refusals the cache does not hold (their forget failed).
int unforgottenIndex(const OfflineDecision &offline, const char *card)
{
    for (int i = 0; i < offline.unforgottenCount; ++i)
        if (std::strcmp(offline.unforgotten[i].data(), card) == 0)
            return i;
    return -1;
}

// After a write for `card`: a failed forget is kept in memory, a write that
// worked makes the cache right for the card again.
void noteWritten(OfflineDecision &offline, const char *card, bool forget, bool written)
{
    // A failed remember changes nothing here: a card already listed stays shut out until a write
    // for it works.
    const int at = unforgottenIndex(offline, card);
    if (written && at >= 0) {
        // The last entry fills the gap; the order of the list carries no meaning.
        offline.unforgotten[at] = offline.unforgotten[offline.unforgottenCount - 1];
        --offline.unforgottenCount;
    } else if (!written && forget && at < 0) {
        if (offline.unforgottenCount == kUnforgottenKept) {
            // With 16 cards listed, a further one cannot be kept, so grantOffline stops trusting
            // the cache as a whole. Nothing here sets this back.
            offline.untrusted = true;
            return;
        }
        std::snprintf(offline.unforgotten[offline.unforgottenCount].data(),
                      storage::kOfflineCardSize, "%s", card);
        ++offline.unforgottenCount;
    }
}

}  // namespace

int presentedCheckDeadlineMs(const CardFlowState &state)
{
    if (state.offline.cache == nullptr || state.serviceAnswering)
        return authorisation::kFullCheckDeadlineMs;
    return static_cast<int>(state.offline.deadlineWhenDown.count());
}

void noteAnswerForCache(CardFlowState &state, const char *cardNumber,
                        const authorisation::GateAnswer &answer)
{
    OfflineDecision &offline = state.offline;
    if (offline.cache == nullptr)
        return;
    // There is room for one change only, so applyCacheChange must run before the next answer is
    // noted, or the earlier change is lost.
    offline.change =
        answer.openRelay ? OfflineDecision::Change::remember : OfflineDecision::Change::forget;
    std::snprintf(offline.card, sizeof offline.card, "%.*s", printable(cardNumber), cardNumber);
    offline.light = answer.lightCode;
    // Taken now, since the write happens in a later turn and the grant should carry the time of
    // the answer.
    offline.grantedMs = wallClockMs();
}

void applyCacheChange(CardFlowState &state, const TurnOperations &ops)
{
    OfflineDecision &offline = state.offline;
    if (offline.cache == nullptr || offline.change == OfflineDecision::Change::none)
        return;
    const bool remember = offline.change == OfflineDecision::Change::remember;
    // Cleared before the write, so a failed change is not tried again; a failed forget lives on
    // through noteWritten.
    offline.change = OfflineDecision::Change::none;
    char why[128] = "";
    const int written =
        remember ? storage::rememberGrant(*offline.cache, offline.card, offline.grantedMs,
                                          offline.light, why, sizeof why)
                 : storage::forgetGrant(*offline.cache, offline.card, why, sizeof why);
    noteWritten(offline, offline.card, !remember, written == 0);
    if (written != 0)
        warnOnce(offline, ops, remember ? "not written" : "could not forget a card", why);
}

// Refuses unless the cache is trusted, remembers the card and has no unwritten refusal for it.
// That last test uses grant.card, because cardNumber may still end in a line feed, which the
// listed numbers do not have.
bool grantOffline(CardFlowState &state, const char *cardNumber, const TurnOperations &ops)
{
    OfflineDecision &offline = state.offline;
    if (offline.cache == nullptr || offline.untrusted)
        return false;
    storage::OfflineGrant grant;
    const storage::OfflineLookup found =
        storage::lookUpGrant(*offline.cache, cardNumber, wallClockMs(), &grant);
    if (found == storage::OfflineLookup::failed)
        warnOnce(offline, ops, "not read", sqlite3_errmsg(offline.cache->db.get()));
    // A refusal the cache missed shuts the card out all the same.
    if (found != storage::OfflineLookup::remembered || unforgottenIndex(offline, grant.card) >= 0)
        return false;
    constexpr uint8_t kBuzzerOff = 0;
    constexpr uint8_t kRelayOpen = 1;
    state.heldAction =
        state::DeviceAction{static_cast<uint8_t>(grant.light), kBuzzerOff, kRelayOpen};
    // Set back to zero by noteCheck with the next answer; runCardFlow publishes the health record
    // again to show the new count.
    ++offline.grantsSinceAnswer;
    char granted[storage::kEventTimeSize] = "";
    storage::formatEventTime(grant.grantedMs, granted, sizeof granted);
    base::log<kCardGrantedOffline>(printable(cardNumber), cardNumber, granted);
    return true;
}

}  // namespace loop
