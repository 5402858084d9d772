// Inside the discovery and network set-up server, visible to the tests. The
// daemon reaches it only through thread_udpserver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "management/protocol.h"
#include "managementCommon.h"

namespace management {

// One datagram is read up to this many bytes; the buffer holds one zero more.
inline constexpr size_t kDatagramMax = 1024;

// Parses and executes one request (zero-terminated text). Returns the outcome
// code, 0x20 ("CMD_SearchReader"), 0x10 ("CMD_SetNetConf") or 0, and sets
// `*outcome` to 0 or -1. A "CMD_SetNetConf" is stored only when its "OldIP"
// equals the current IP value of the settings file.
int parse_data(const char *text, int *outcome, const base::Paths &files);

// What the receive loop does after a request with outcome 0.
enum class AfterSuccess {
    Nothing,  // also for code 0
    Answer,   // the discovery answer to the sender's port (sendBroadcase)
    Restart,  // a pause of 50 ms, then the board restarts
};

// The step that follows a success of the request whose code is `code`.
AfterSuccess afterSuccess(int code);

// Sends the 18 bytes "RevEdizar Response" from a fresh socket to
// 255.255.255.255 at `port` (host byte order). Returns 0; ends the process
// when no socket can be created.
int sendBroadcase(uint16_t port);

}  // namespace management
