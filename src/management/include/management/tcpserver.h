// Command server: JSON management requests on TCP port 8001.
#pragma once

namespace management {

// Thread entry; `arg` points to the base::Paths of the files the server
// works on, which outlive the thread. Returns only by ending the process.
void *thread_tcpserver(void *arg);

}  // namespace management
