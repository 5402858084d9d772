// Each committed event as a journal entry of its own, with fields a site can
// select by: journalctl -u readerd READERD_EVENT=refused.
#pragma once

#include "storage/events.h"

namespace readerd {

// Sends `event` to the journal with MESSAGE, PRIORITY, READERD_EVENT,
// READERD_SEQ, READERD_TIME, READERD_DEVICE, READERD_CARD, READERD_LIGHT,
// READERD_RELAY, READERD_CHECK_MS, READERD_ERROR, READERD_SUBJECT and
// READERD_SOURCE (empty, or -1, where the kind has none). A failed send changes
// nothing (the event is in the store).
void sendEventToJournal(const storage::Event &event);

}  // namespace readerd
