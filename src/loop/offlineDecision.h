// The card flow's offline decision (OfflineDecision in serviceLoop.h): the
// steps the turn takes for it, each a no-op while there is no cache.
#pragma once

#include "authorisation/accessGateClient.h"
#include "loop/serviceLoop.h"

namespace loop {

// The deadline of the check of a card just presented.
int presentedCheckDeadlineMs(const CardFlowState &state);

// After an answer of the service about `cardNumber`: the change it asks of
// the cache, made by applyCacheChange once the answer's frame has gone.
void noteAnswerForCache(CardFlowState &state, const char *cardNumber,
                        const authorisation::GateAnswer &answer);

// Makes the change noted last, if any. Called right after a held action's
// frame was sent.
void applyCacheChange(CardFlowState &state, const TurnOperations &ops);

// A presented card whose check got no answer: when the cache remembers it,
// holds its remembered light with the relay on and returns true.
bool grantOffline(CardFlowState &state, const char *cardNumber, const TurnOperations &ops);

}  // namespace loop
