/*
 * Turns one stored event into one structured journal entry: the event's kind picks the priority,
 * and its members fill the named fields. It keeps no state between calls, and the send's result is
 * dropped.
 */
#include "eventJournal.h"

#include <systemd/sd-journal.h>

#include <cinttypes>
#include <cstdio>

#include "base/base.h"

namespace readerd {

namespace {

// A refusal, a card lost and the service or reader gone are what a site
// watches for; the rest is the ordinary run of the door.
base::LogPriority priorityOf(storage::EventKind kind)
{
    using storage::EventKind;
    switch (kind) {
    case EventKind::lost:
        return base::LogPriority::error;
    case EventKind::queued:
    case EventKind::serviceDown:
    case EventKind::readerSilent:
        return base::LogPriority::warning;
    case EventKind::refused:
    case EventKind::retryRefused:
    case EventKind::management:
    case EventKind::settingsChanged:
    case EventKind::grantedOffline:
    case EventKind::offlineCleared:
        return base::LogPriority::notice;
    // Kinds not listed above, such as started, land here, so a newly added kind is logged as info
    // until it gets a case.
    default:
        return base::LogPriority::info;
    }
}

}  // namespace

void sendEventToJournal(const storage::Event &event)
{
    // Used twice below, in MESSAGE and in READERD_EVENT, so the two agree. Event 42, refused, with
    // card 1234 reads "event 42 refused card 1234"; with an empty card the text ends after the
    // kind.
    const char *kind = storage::eventKindName(event.kind);
    char time[storage::kEventTimeSize] = "";
    storage::formatEventTime(event.timeMs, time, sizeof time);
    (void)sd_journal_send(
        "MESSAGE=event %" PRIu64 " %s%s%s", event.seq, kind, event.card[0] ? " card " : "",
        event.card, "PRIORITY=%d", static_cast<int>(priorityOf(event.kind)), "READERD_EVENT=%s",
        kind, "READERD_SEQ=%" PRIu64, event.seq, "READERD_TIME=%s", time, "READERD_DEVICE=%d",
        static_cast<int>(event.device), "READERD_CARD=%s", event.card, "READERD_LIGHT=%d",
        event.light, "READERD_RELAY=%d", event.relay, "READERD_CHECK_MS=%d", event.checkMs,
        "READERD_ERROR=%s", event.error, "READERD_SUBJECT=%s", event.subject, "READERD_SOURCE=%s",
        event.source, "READERD_CLIENT=%s", event.client, nullptr);
}

}  // namespace readerd
