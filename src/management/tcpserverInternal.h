// Inside the command server, visible to the tests: the framing
// (tcpFraming.h) over the connection's reads and writes (tcpStream.h), the
// command table with its parser and replies (tcpCommands.h), and the
// connections (tcpConnection.h). The daemon reaches all of this only
// through thread_tcpserver.
#pragma once

#include "tcpCommands.h"
#include "tcpConnection.h"
#include "tcpFraming.h"
#include "tcpStream.h"

namespace management {

}  // namespace management
