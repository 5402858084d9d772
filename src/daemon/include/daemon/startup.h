// Start-up of readerd: what the process does from its entry to the reader
// service loop.
#pragma once

namespace readerd {

// Makes standard output line-buffered (the daemon's lines are its log, also
// when it is a pipe or a file), ignores SIGPIPE (a peer that closes its end
// makes a write fail instead of ending the process), starts the UDP
// management thread, then the
// TCP management thread, then runs the reader service loop on the calling
// thread. Never returns: a thread that cannot be started ends the process
// with exit status -1 after "can't create thread: %s" (no line end) on
// standard output.
[[noreturn]] void runReaderd();

}  // namespace readerd
