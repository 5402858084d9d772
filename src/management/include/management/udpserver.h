// Discovery and network set-up server on UDP port 8000.
#pragma once

namespace management {

// Thread entry; `arg` points to the base::Paths of the files the server
// works on, which outlive the thread. Returns only by ending the process.
void *thread_udpserver(void *arg);

}  // namespace management
