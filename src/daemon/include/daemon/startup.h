// Start-up of readerd: what the process does from its entry to the reader
// service loop.
#pragma once

namespace readerd {

// Makes standard output line-buffered (the daemon's lines are its log, also
// when it is a pipe or a file), ignores SIGPIPE (a peer that closes its end
// makes a write fail instead of ending the process), sets up the UDP
// server's socket and starts its thread, then the TCP server's, then runs
// the reader service loop on the calling thread (supervised by systemd when
// NOTIFY_SOCKET names its socket). Never returns: a thread that cannot be started ends the process
// with exit status -1 after "can't create thread: %s" (no line end) on
// standard output.
[[noreturn]] void runReaderd();

}  // namespace readerd
