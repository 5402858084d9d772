// Discovery and network set-up server on UDP port 8000.
#pragma once

// Thread entry; the argument is not used. Returns only by ending the process.
void *thread_udpserver(void *arg);
