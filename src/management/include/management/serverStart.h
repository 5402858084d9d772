// What the start-up chain hands a management server's thread.
#pragma once

#include "base/base.h"

namespace management {

// The files the server works on and the socket that the start-up chain set
// up for it (openUdpServer, openTcpServer), which the thread then owns. Both
// outlive the thread's start.
struct ServerStart {
    const base::Paths *files = nullptr;
    int socket = -1;
};

}  // namespace management
