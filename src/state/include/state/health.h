// The card flow's health, as the loop leaves it after each check, for the
// command server's CMD_GetStatus (and the exporter's health record). The
// loop's thread publishes; any thread reads a copy. Both take a lock of
// their own for the copy alone.
#pragma once

#include <cstdint>

namespace state {

struct CardFlowHealth {
    bool serviceAnswering = true;  // the last check got an answer (true before the first)
    int64_t lastAnsweredMs = 0;    // UTC ms of the last answered check; 0: none yet
    int64_t retryDelayMs = 0;      // the back-off of queued cards; 0: none
    uint64_t failedRetries = 0;    // queued cards checked without an answer since the last answer
    bool readerAnswering = true;   // the module answers polls (false once it fell silent)
    bool offlineCached = false;    // the offline cache is on (mode cached, its file open)
    uint64_t offlineGrants = 0;    // cards let through by it since the last answer
};

void publishCardFlowHealth(const CardFlowHealth &health);
CardFlowHealth readCardFlowHealth();

// The process's start, UTC ms (noted by the first call of either).
int64_t processStartMs();

}  // namespace state
