// The command server's connections: the listening socket, accept, keepalive,
// and the loop that serves one client (request, command, reply) over a
// Stream until it ends.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "management/protocol.h"
#include "managementCommon.h"
#include "tcpStream.h"

namespace management {

inline constexpr int kBacklog = 10;

// TCP keepalive on each accepted connection, so that a client that vanished
// without closing (a laptop taken off the network) is found dead and dropped
// instead of holding the server for good. Probes start after `idleSeconds`
// of silence, one every `intervalSeconds`, and the connection is dropped
// after `probes` unanswered ones; the same total bounds how long sent data
// may stay unacknowledged (TCP_USER_TIMEOUT), which covers a client that
// vanished while its reply was on the way. A live client answers the probes
// and is not affected.
struct KeepaliveTimes {
    int idleSeconds;
    int intervalSeconds;
    int probes;
};
inline constexpr KeepaliveTimes kKeepalive{60, 10, 6};

// Turns keepalive on for `fd` with `times`. Returns 0, or -1 when an option
// could not be set (the connection is served all the same).
int enableKeepalive(int fd, const KeepaliveTimes &times = kKeepalive);

// The server serves one client at a time. So that no client can keep the
// others out for long, a client is dropped when it has not completed a
// request within this time from its connection or from its last reply. A
// management tool sends its request as soon as it has connected, and the
// next one as soon as it has the reply.
inline constexpr std::chrono::milliseconds kRequestBound{10000};

// Serves one connection: request, execution, reply, until the client closes
// it, it fails, or a request is not complete within `requestBound` of the
// connection or of the last reply; then "Client <address> dropped: no
// complete request within <bound> s" is logged. After a reply whose command
// asked for it (a stored network change) it pauses 50 ms and calls
// `restart`. Does not close the connection.
void serveClient(const Stream &stream, const base::Paths &files, RestartFn restart = restartBoard,
                 std::chrono::milliseconds requestBound = kRequestBound);
// Whose commands a connection carries, for the audit: the listener ("tcp",
// "tls") and the subject of the client's certificate (null on plain TCP).
// On TLS every command of the table is audited; on plain TCP those that
// drive an output or store a setting (commandIsAudited).
struct ClientAudit {
    const char *server = "tcp";
    const char *client = nullptr;
};
void serveClient(const Stream &stream, const base::Paths &files, const ClientAudit &audit,
                 RestartFn restart = restartBoard,
                 std::chrono::milliseconds requestBound = kRequestBound);
// The same on the plain socket `fd`.
void serveClient(int fd, const base::Paths &files, RestartFn restart = restartBoard,
                 std::chrono::milliseconds requestBound = kRequestBound);

// When accept fails for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM), the server pauses this long and tries again; the waiting
// connection stays in the listen queue. Long enough not to spin, short
// enough that a client is served within a second of a descriptor coming
// free. While it lasts the log has a line at its start and one every
// kAcceptReminder, and one when a connection is accepted again.
inline constexpr std::chrono::milliseconds kAcceptPause{500};
inline constexpr std::chrono::seconds kAcceptReminder{60};

// Accepts the next connection on `listener` (the peer's address in
// `*peer`), outliving a lack of resources and a connection that failed in
// the queue as described above; ends the process on any other failure.
base::ScopedFd acceptClient(int listener, sockaddr_in *peer);

// `peer` as dotted text into `address`.
void addressText(const sockaddr_in &peer, std::array<char, INET_ADDRSTRLEN> *address);

// One turn of the command server: accepts the next connection on
// `listener`, turns keepalive on, logs "Server accept client connect
// <address>" and serves it (serveClient) until it ends, then closes it. Ends
// the process when accept fails for another reason than the connection's own
// or a lack of resources (above).
void serveNextClient(int listener, const base::Paths &files, RestartFn restart = restartBoard,
                     std::chrono::milliseconds requestBound = kRequestBound);

}  // namespace management
