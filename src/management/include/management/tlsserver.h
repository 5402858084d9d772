// The TLS listener ([management] tls = on): the requests and replies of the
// command server, over mutual TLS, on a port of its own.
#pragma once

#include "config/config.h"
#include "management/serverStart.h"

namespace management {

// The listener's set-up: the TLS context from the section's cert, key and
// client_ca, then a TCP socket bound to tlsPort and listening. Returns its
// descriptor with the context kept for thread_tlsserver, or -1 after a line
// that says why TLS stays closed (never ends the process: the card flow and
// the other ports go on).
int openTlsServer(const config::ManagementSection &section);

// Thread entry; `arg` points to a ServerStart with the socket from
// openTlsServer. Serves one client at a time, like the command server.
// Returns only by ending the process.
void *thread_tlsserver(void *arg);

}  // namespace management
