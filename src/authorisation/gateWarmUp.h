// A whole access check run once in memory, ahead of the first card.
//
// The first check of a process runs much code for the first time: the TLS
// handshake with a certificate chain, the host check, the records, the
// runtime serialising a request and parsing a reply, our hooks. On a slow
// CPU, and far more under an emulator, which translates each piece of code
// the first time it runs, that first run costs twice a later check. Run
// here on the thread that readies the checks, the first card does not wait
// for it.
#pragma once

namespace authorisation {

// One GrantAccess exchange over a socket pair of this process, nothing on
// any network: a client context made as a check's (makeTlsClientContext),
// with the exchange's hooks and deadline (setUpExchange), does a TLS 1.3
// handshake with a server of keys and certificates made here (a CA and a
// host certificate issued by it, checked as a service's are, host name
// included), sends the request, and reads the server's canned reply through
// the generated client call. Returns 0 when the reply was read as the
// granted answer it is, -1 when any step failed, which just ends it; nothing
// is logged. Costs about a check natively; keeps nothing.
int runCheckInMemory();

}  // namespace authorisation
