// Discovery and network set-up server on UDP port 8000.
#pragma once

#include "management/serverStart.h"

namespace management {

// The server's set-up: a UDP socket bound to port 8000. Returns its
// descriptor; a failure ends the process with the set-up's own message.
int openUdpServer();

// Thread entry; `arg` points to a ServerStart with the socket from
// openUdpServer. Returns only by ending the process.
void *thread_udpserver(void *arg);

}  // namespace management
