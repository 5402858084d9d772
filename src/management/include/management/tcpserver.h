// Command server: JSON management requests on TCP port 8001.
#pragma once

#include "management/serverStart.h"

namespace management {

// The server's set-up: a TCP socket bound to port 8001 and listening.
// Returns its descriptor; a failure ends the process with the set-up's own
// message.
int openTcpServer();

// Thread entry; `arg` points to a ServerStart with the socket from
// openTcpServer. Returns only by ending the process.
void *thread_tcpserver(void *arg);

}  // namespace management
