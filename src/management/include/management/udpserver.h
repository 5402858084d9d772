// Discovery and network set-up server on UDP port 8000.
#pragma once

// The server's set-up: a UDP socket bound to port 8000. Returns its
// descriptor; a failure ends the process with the set-up's own message, as
// in the thread.
int openUdpServer();

// Thread entry. With a null argument the thread sets up its own socket;
// otherwise the argument points at a descriptor from openUdpServer, which
// the thread then owns. Returns only by ending the process.
void *thread_udpserver(void *arg);
