// Command server: JSON management requests on TCP port 8001.
#pragma once

// The server's set-up: a TCP socket bound to port 8001 and listening.
// Returns its descriptor; a failure ends the process with the set-up's own
// message, as in the thread.
int openTcpServer();

// Thread entry. With a null argument the thread sets up its own listening
// socket; otherwise the argument points at a descriptor from openTcpServer,
// which the thread then owns. Returns only by ending the process.
void *thread_tcpserver(void *arg);
