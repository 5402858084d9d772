// Inside the TLS listener, visible to the tests: one turn of it on a
// listening socket and a context of their own. The daemon reaches it only
// through openTlsServer and thread_tlsserver (management/tlsserver.h).
#pragma once

#include <openssl/ssl.h>

#include <chrono>

#include "tcpConnection.h"
#include "tlsStream.h"

namespace management {

// The longest client certificate subject kept ("/CN=.../O=..."); a longer
// one is cut.
inline constexpr size_t kClientSubjectMax = 127;

// Accepts the next connection on `listener`, turns keepalive on, completes
// the handshake within `handshakeBound` (a client without a certificate of
// the client CA, or too slow, is refused with a line and closed), logs
// "TLS client <address> connected: <subject>" and serves it as the command
// server does (serveClient, every command audited with the subject), then
// ends the session and closes it.
void serveNextTlsClient(int listener, SSL_CTX *context, const base::Paths &files,
                        RestartFn restart = restartBoard,
                        std::chrono::milliseconds requestBound = kRequestBound,
                        std::chrono::milliseconds handshakeBound = kHandshakeBound);

// A TCP socket on any local address at `port` (0: one the system picks),
// listening with the command server's backlog. Returns it, or -1 after the
// line kTlsListenFailed.
int openTlsListener(uint16_t port);

}  // namespace management
