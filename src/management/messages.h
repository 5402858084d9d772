// The management servers' own texts, exactly as the daemon prints and sends
// them, each log text with its priority.
#pragma once

#include "base/base.h"

namespace management {

using base::LogPriority;
using base::LogText;

// Command server (TCP 8001). The set-up failures other than the socket's go
// to stdout as bare texts, without a line end.
inline constexpr LogText kTcpSocketFailed{LogPriority::error, "Failed to create socket"};  // perror
inline constexpr LogText kTcpBindFailed{LogPriority::error, "Server bind failed"};
inline constexpr LogText kTcpListenFailed{LogPriority::error, "Server listen failed"};
inline constexpr LogText kTcpAcceptFailed{LogPriority::error, "Server accept failed"};
// Accept failing for want of descriptors or memory, which the server outlives:
// the reason and the pause in seconds; the reason and the attempts so far;
// the attempts that failed before a connection was accepted again.
inline constexpr LogText kAcceptShort{
    LogPriority::warning, "Server accept failed: %s; still listening, trying again every %g s\n"};
inline constexpr LogText kAcceptStillShort{LogPriority::warning,
                                           "Server accept still failing: %s (%lu attempts)\n"};
inline constexpr LogText kAcceptAgain{
    LogPriority::notice, "Server accepts connections again after %lu failed attempts\n"};
inline constexpr LogText kClientConnected{LogPriority::info, "Server accept client connect %s\n"};
inline constexpr LogText kRequestEcho{LogPriority::info, "%s\n"};
// Given to perror with its line feed, so the reason follows on its own line.
inline constexpr LogText kSelectFailed{LogPriority::error, "select error\n"};
inline constexpr LogText kSendFailed{LogPriority::warning, "Send data Failed"};
// A client that held the server without completing a request in time; the
// bound in seconds ("10").
inline constexpr LogText kClientDropped{LogPriority::warning,
                                        "Client %s dropped: no complete request within %g s\n"};

// A network setting refused before anything is stored (both servers). The
// member is named, its value never printed: it may hold control characters.
inline constexpr LogText kNetValueRefused{LogPriority::warning,
                                          "CMD_SetNetConf refused: %s is not %s\n"};
inline constexpr char kIpv4Rule[] = "a dotted IPv4 address";
inline constexpr char kMacRule[] = "six hex pairs separated by ':'";
// A service URL refused before anything is stored; not printed either.
inline constexpr LogText kUrlRefused{
    LogPriority::warning,
    "CMD_SetUrlAddr refused: not an http:// or https:// URL of printable UTF-8 without spaces\n"};
// The rule is storage's (sendsPasswordInClear).
inline constexpr LogText kUrlPasswordRefused{
    LogPriority::warning,
    "CMD_SetUrlAddr refused: a user part in an http:// URL would send its password in clear "
    "(use https://)\n"};

// Discovery and network set-up server (UDP 8000); all through perror.
inline constexpr LogText kUdpSocketFailed{LogPriority::error, "Create socket failed"};
inline constexpr LogText kUdpBindFailed{LogPriority::error, "Server bind failed"};
inline constexpr LogText kUdpReceiveFailed{LogPriority::error, "Receive data failed"};
// The discovery answer could not be sent (no route to the broadcast
// address, the sending buffer full, ...): why.
inline constexpr LogText kDiscoveryAnswerNotSent{LogPriority::warning,
                                                 "Discovery answer not sent: %s\n"};

// The TLS listener ([management] tls = on). None of these ends the daemon:
// TLS stays closed, or the one client is refused, and the rest goes on.
inline constexpr LogText kTlsFileUnusable{
    LogPriority::error, "TLS management: %s cannot be used: %s; TLS stays closed\n"};
inline constexpr LogText kTlsKeyNotPrivate{
    LogPriority::error,
    "TLS management: key %s is open to group or others (mode %04o, must be 0600 or "
    "0400); TLS stays closed\n"};
inline constexpr LogText kTlsFileRefused{LogPriority::error,
                                         "TLS management: %s refused: %s; TLS stays closed\n"};
inline constexpr LogText kTlsContextFailed{
    LogPriority::error, "TLS management: no TLS context: %s; TLS stays closed\n"};
inline constexpr LogText kTlsListenFailed{
    LogPriority::error, "TLS management: cannot listen on TCP %u: %s; TLS stays closed\n"};
inline constexpr LogText kTlsListening{LogPriority::info,
                                       "TLS management listening on TCP %u, clients of %s\n"};
// One client: its address and subject; its address and why it was refused;
// its address and the bound in seconds.
inline constexpr LogText kTlsClientConnected{LogPriority::info, "TLS client %s connected: %s\n"};
inline constexpr LogText kTlsClientRefused{LogPriority::warning, "TLS client %s refused: %s\n"};
inline constexpr LogText kTlsHandshakeOverdue{LogPriority::warning,
                                              "TLS client %s dropped: no handshake within %g s\n"};

// A switch of [management] that is off refuses the command: its name and
// the switch.
inline constexpr LogText kRelaySwitchedOff{LogPriority::warning,
                                           "%s refused: relay = off in [management]\n"};
inline constexpr LogText kUdpCommandOff{LogPriority::notice,
                                        "%s over UDP ignored: %s = off in [management]\n"};

// Shell command that restarts the board after a stored network change.
inline constexpr char kRebootCommand[] = "reboot";

// CMD_ClearOfflineCache done: how many cards the cache forgot.
inline constexpr LogText kOfflineCacheCleared{LogPriority::notice,
                                              "Offline cache cleared: %llu cards forgotten\n"};

}  // namespace management
