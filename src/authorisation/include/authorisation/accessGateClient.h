// Access check client: asks the access service (SOAP GrantAccess over HTTPS)
// whether one card may pass.
#pragma once

namespace authorisation {

// Why a check got no answer. Taken from what ended the exchange, the same
// fault that the fault report on standard error names.
enum class GateFailure {
    none,            // the service answered
    setup,           // no memory for the exchange, or its TLS set-up failed
    url,             // the service URL is unusable: not http:// or https://, or no host
    lookup,          // the service's host name could not be looked up
    connect,         // no connection (refused, unreachable), or it ended before a reply
    timeout,         // a time limit ran out: lookup, connection, handshake, a wait, the check
    tls,             // the TLS handshake or the encrypted connection failed
    httpStatus,      // an HTTP error status without a SOAP fault (GateAnswer::httpStatus)
    soapFault,       // the service answered with a SOAP fault
    replyTooLarge,   // the reply went past its size limits
    malformedReply,  // a reply that is no GrantAccess answer
};

// The outcome of one check. An answer (granted or refused) has `answered`
// set, with the light code 0 to 5 of its Color and whether the relay is to
// open; no answer has `failure` set instead (and the HTTP status, for an
// HTTP error).
struct GateAnswer {
    bool answered = false;
    int lightCode = 0;
    bool openRelay = false;
    GateFailure failure = GateFailure::none;
    int httpStatus = 0;
};

// The whole check's deadline, from the name lookup to the last byte of the
// reply, unless the caller gives a shorter one.
inline constexpr int kFullCheckDeadlineMs = 5000;

// Where a check finds its settings: the reader settings database, and the
// endpoint used when that cannot be read (null: the built-in placeholder, a
// name that never resolves, so that the check fails and the card is queued);
// and the check's deadline in milliseconds (the full one, or shorter: a card
// at the door while the service is known to be down). Each limit within the
// exchange (lookup, connection, handshake, each wait) is cut short where the
// deadline comes first.
struct GateSources {
    const char *readerDb = nullptr;
    const char *builtinEndpoint = nullptr;
    int deadlineMs = kFullCheckDeadlineMs;
};

// `cardNumber` is a NUL-terminated CardNumber text (at most 31 characters,
// ending in a line feed). Takes the device address and service URL as the
// reader settings database holds them now: read again whenever the
// database changed since the last check (storage's KeptReaderSettings), so
// that a change by anyone counts at the next card. Fills `answer` in any
// case. Returns 0
// when the service answered (granted or refused); -1 on any failure, after
// printing the fault report on standard error. Runs on the reader service
// loop's thread only.
int accessGate(const char *cardNumber, GateAnswer *answer, const GateSources &sources);

// Has what a check needs made ready before a card comes, off the caller's
// thread: OpenSSL's one-time set-up and a first handshake in memory, the
// trust store (trustStore.h), the reader settings of `readerDb` (read
// quietly: a check that finds them unreadable reports it as before) and the
// TLS context for the service they name. Called at start-up, and by the
// loop's idle turns: when the trust store's locations changed since it was
// read (a CA added, update-ca-certificates run), it is read again there, so
// that the next card does not wait for it. Returns at once: it only looks at
// the store's locations, and starts a thread of its own when they changed,
// or when no store was read yet; nothing while one runs. A check that comes
// meanwhile waits for the store, or reads it itself, as the first check
// would without this.
void keepChecksReady(const char *readerDb);

// Whether a thread of keepChecksReady is still at work (for the benchmarks
// and tests, which wait for it).
bool checksBeingReadied();

}  // namespace authorisation
