// Command server: JSON management requests on TCP port 8001.
#pragma once

// Thread entry; the argument is not used. Returns only by ending the process.
void *thread_tcpserver(void *arg);
