// The gSOAP context of one access check and the settings the exchange needs
// beyond what the generated client code does on its own: TLS with the
// certificate checked against the endpoint's host, bounded name lookup,
// connection and handshake, one deadline for the whole exchange, the request
// headers, and the way the reply is read.
#pragma once

#include <array>
#include <chrono>
#include <memory>

#include "authorisation/accessGateClient.h"
#include "gateLookup.h"
#include "soapH.h"

namespace authorisation {

// Each wait for the service to take more of the request, or to send more of
// the reply (gSOAP reads a negative value as microseconds): 0.5 s.
inline constexpr int kIoTimeout = -500000;
// The name lookup of the service's host: 2 s.
inline constexpr std::chrono::milliseconds kLookupLimit{2000};
// The TCP connection to the service: 2 s.
inline constexpr int kConnectTimeout = -2000000;
// The TLS handshake, from its start to its end: 2 s. A handshake whose peer
// says nothing at all fails sooner, at the first wait that runs out.
inline constexpr std::chrono::milliseconds kHandshakeLimit{2000};
// The whole exchange, from the name lookup to the last byte of the reply: 5 s
// (kFaultCheckTime names it). The limits above hold within it; each is cut
// short where the deadline comes first. Without it a service that sends its
// reply a byte at a time, each byte within its wait, would hold the reader
// service loop for as long as it liked.
inline constexpr std::chrono::milliseconds kCheckLimit{kFullCheckDeadlineMs};
// The longest reply body the exchange takes: an answer or a fault is well
// under a kilobyte. It holds for the body however it is framed: announced by
// its Content-Length, sent in chunks (their framing counted with it) or ended
// by the close of the connection. The bytes are counted as they come, so an
// endless body ends the exchange at its 64 KiB instead of filling the memory.
inline constexpr unsigned long long kReplyLengthLimit = 65536;
// The longest HTTP header of a reply, counted the same way.
inline constexpr unsigned long long kReplyHeaderLimit = 65536;
// What the runtime itself may read of one reply (recv_maxlength), as it
// counts: the header and the body after its chunk framing is taken off and
// after it is inflated, and a chunked body's bytes a second time before that.
// Never reached by a reply within the two limits above (at most three times
// 64 KiB); it bounds what a compressed body, small on the wire, may inflate
// to.
inline constexpr unsigned long long kDecodedReplyLimit = 4 * kReplyLengthLimit;

// The limit that ended an exchange.
enum class TimeLimit { none, lookup, handshake, check };

// Owner of a context made by newSoapContext: releases the deserialised data
// (soap_destroy, soap_end), then the context with its TLS state and
// connection (soap_done), then its memory.
struct SoapContextDeleter {
    void operator()(struct soap *soap) const;
};
using SoapContextPtr = std::unique_ptr<struct soap, SoapContextDeleter>;

// A context initialised with the default modes (soap_init); null when there
// is no memory for one.
SoapContextPtr newSoapContext();

// State of the hooks installed on one context. It must outlive the context:
// declare it before the SoapContextPtr.
struct Exchange {
    // The runtime's own hooks, which ours call.
    int (*sendHeader)(struct soap *, const char *, const char *) = nullptr;
    int (*shutdownSocket)(struct soap *, SOAP_SOCKET, int) = nullptr;
    SOAP_SOCKET (*open)(struct soap *, const char *, const char *, int) = nullptr;
    int (*send)(struct soap *, const char *, size_t) = nullptr;
    size_t (*receive)(struct soap *, char *, size_t) = nullptr;
    int (*parseHeader)(struct soap *, const char *, const char *) = nullptr;
    int (*parse)(struct soap *) = nullptr;
    // Bytes of the reply received so far, and how many of them came before
    // its body, once the header has been read.
    unsigned long long received = 0;
    unsigned long long headerSize = 0;
    bool inBody = false;
    // The reply went past kReplyLengthLimit, kReplyHeaderLimit or
    // kDecodedReplyLimit: the exchange has failed, whatever the runtime made
    // of the part it read.
    bool tooLarge = false;
    // The element being read lies inside the GrantAccessResponse element.
    bool inResponse = false;
    // The URL's host, the server the TLS handshake asks for.
    std::array<char, kHostNameSize> serverName{};
    // Of the whole exchange (kCheckLimit), and of the handshake under way.
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::steady_clock::time_point handshakeDeadline{};
    // The deadline was shorter than kCheckLimit (the fault says so).
    bool shortDeadline = false;
    bool handshakeStarted = false;
    bool inHandshake = false;
    TimeLimit expired = TimeLimit::none;
    // The resolver answered the lookup of the service's host with an error.
    bool lookupFailed = false;
    // A send or receive of the runtime ended after its whole wait: the
    // service took no more of the request, or sent no more of the reply, in
    // time (the runtime reports it as an end of file).
    bool waitRanOut = false;
};

// TLS client side of the context: server authentication, TLS versions only.
// For an https: endpoint also the trusted certificates, those of the default
// trust store (the process's store, trustedCertificates), the host name (or
// address) the certificate must have been issued for, checked by OpenSSL
// during the handshake, the server name the handshake asks for, and the
// handshake's time limit. The TLS context is kept for the checks of the same
// trust store and host (made once per change of either); the connection, its
// TLS session and handshake, and the gSOAP context are each check's own.
// Returns 0, or -1 with the fault held in the context.
int setUpTlsClient(struct soap *soap, const char *endpoint, Exchange *exchange);

// Makes ready what the next https: check will need, so that it does not
// wait for it: the first time only, a whole check in memory, certificates of
// the trust store verified against it and a lookup the hosts file answers
// (gateWarmUp.h, gateLookup.h), which run the code of a check once; the
// trust store as it is now (read now where it changed); and the TLS context
// with it for the host of `endpoint`, or, without one, for the host of the
// last check. Failures are left to the check. The thread of keepChecksReady
// calls it.
void prepareTlsContext(const char *endpoint);

// The TLS context of `soap` (null until now) made as a check's is, with
// `store` (null: an empty store of the context's own) and the host the
// certificate must be issued for. 0, or -1 with the fault held in `soap`.
int makeTlsClientContext(struct soap *soap, X509_STORE *store, const char *host);

// Names `exchange` (or null) as the one whose handshakes run on this thread,
// as setUpTlsClient does for a check; returns the one named before.
Exchange *watchHandshakesOf(Exchange *exchange);

// UTF-8 text in both directions, the reply read as a plain tree (no id or
// href resolution), the wait limits, and the hooks: no
// Accept-Encoding header, no wait for the peer's close at the end, no reply
// whose Content-Length is not a plain number up to kReplyLengthLimit, no
// reply whose header or body, as received, is larger than its limit,
// reply children read by local name inside a response element that must be in
// the service namespace, no SOAP reply without an envelope, the host looked
// up by lookUpHost and each of its addresses tried in turn, and every lookup,
// connection, send and receive within the deadline of the whole exchange,
// which starts now and lasts `limit` (kCheckLimit, or shorter).
void setUpExchange(struct soap *soap, Exchange *exchange,
                   std::chrono::milliseconds limit = kCheckLimit);

// After a failed exchange: when one of our limits ended it, replaces the
// fault the runtime found (an end of file, a failed read) with the fault
// naming that limit: the reply's size, or the Timeout of a time limit.
// Leaves the context as it is otherwise.
void explainLimits(struct soap *soap, const Exchange *exchange);

// After a failed exchange, and after explainLimits: why it got no answer,
// into `answer` (its failure, and the HTTP status of an HTTP error). A reply
// past its size limits or a time limit of ours comes first; else the
// runtime's error decides: a lookup that failed, "Timeout" as the fault
// string (the runtime's own connection and handshake waits), a wait that ran
// out, TLS, the connection, an HTTP status, a SOAP fault; anything else the
// reply was no answer of the kind the check reads.
void describeFailure(struct soap *soap, const Exchange *exchange, GateAnswer *answer);

// Refuses an endpoint the runtime would not connect to: one that is neither
// http:// nor https:// or names no host (gSOAP would write such a request to
// standard output and read the reply from standard input). Returns 0, or -1
// with the fault held in the context.
int checkEndpoint(struct soap *soap, const char *endpoint);

}  // namespace authorisation
