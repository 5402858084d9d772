// The management servers' own texts, exactly as the daemon prints and sends
// them. Formats are char arrays so that the compiler checks every use.
#pragma once

#include "management/protocol.h"

namespace managementText {

// Command server (TCP 8001). The set-up failures other than the socket's go
// to stdout as bare texts, without a line end.
inline constexpr char kTcpSocketFailed[] = "Failed to create socket";  // perror
inline constexpr char kTcpBindFailed[] = "Server bind failed";
inline constexpr char kTcpListenFailed[] = "Server listen failed";
inline constexpr char kTcpAcceptFailed[] = "Server accept failed";
// Accept failing for want of descriptors or memory, which the server outlives:
// the reason and the pause in seconds; the reason and the attempts so far;
// the attempts that failed before a connection was accepted again.
inline constexpr char kAcceptShort[] =
    "Server accept failed: %s; still listening, trying again every %g s\n";
inline constexpr char kAcceptStillShort[] = "Server accept still failing: %s (%lu attempts)\n";
inline constexpr char kAcceptAgain[] =
    "Server accepts connections again after %lu failed attempts\n";
inline constexpr char kClientConnected[] = "Server accept client connect %s\n";
inline constexpr char kRequestEcho[] = "%s\n";
// Given to perror with its line feed, so the reason follows on its own line.
inline constexpr char kSelectFailed[] = "select error\n";
inline constexpr char kSendFailed[] = "Send data Failed";
// A client that held the server without completing a request in time; the
// bound in seconds ("10").
inline constexpr char kClientDropped[] = "Client %s dropped: no complete request within %g s\n";

// A network setting refused before anything is stored (both servers). The
// member is named, its value never printed: it may hold control characters.
inline constexpr char kNetValueRefused[] = "CMD_SetNetConf refused: %s is not %s\n";
inline constexpr char kIpv4Rule[] = "a dotted IPv4 address";
inline constexpr char kMacRule[] = "six hex pairs separated by ':'";
// A service URL refused before anything is stored; not printed either.
inline constexpr char kUrlRefused[] =
    "CMD_SetUrlAddr refused: not an http:// or https:// URL of printable UTF-8 without spaces\n";
// The rule is storage's (sendsPasswordInClear).
inline constexpr char kUrlPasswordRefused[] =
    "CMD_SetUrlAddr refused: a user part in an http:// URL would send its password in clear "
    "(use https://)\n";

// Discovery and network set-up server (UDP 8000); all through perror.
inline constexpr char kUdpSocketFailed[] = "Create socket failed";
inline constexpr char kUdpBindFailed[] = "Server bind failed";
inline constexpr char kUdpReceiveFailed[] = "Receive data failed";

// Discovery request payload and answer: the protocol's own.
using managementProtocol::kDiscoveryAnswer;
using managementProtocol::kDiscoveryRequest;

// Shell command that restarts the board after a stored network change.
inline constexpr char kRebootCommand[] = "reboot";

}  // namespace managementText
