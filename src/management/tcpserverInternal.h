// Inside the command server: request framing, the command parser and the
// replies, visible to the tests. The daemon reaches all of this only through
// thread_tcpserver.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "management/protocol.h"
#include "managementCommon.h"
#include "state/deviceState.h"

namespace tcpserver {

inline constexpr uint16_t kPort = managementProtocol::kTcpPort;
inline constexpr int kBacklog = 10;
// One request is at most this many bytes; the buffer holds one zero more.
inline constexpr size_t kRequestMax = 1024;
// A request ends at the first pause this long.
inline constexpr int kBurstPauseMs = managementProtocol::kBurstPauseMs;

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

// Waits up to `ms` milliseconds for `fd` to become readable, then does one
// recv of at most `size` bytes. Returns what recv returned (count, 0 when the
// peer closed, -1 on error), 0 when the wait timed out, and -1 when the wait
// itself failed (reported with perror "select error\n").
int trecv(int fd, char *buf, size_t size, int ms);

// Reads one request into `buf`: waits without a time limit for `fd` to
// become readable, then reads with trecv until `size` bytes have arrived or a
// read yields nothing (a pause of `ms`, the peer closed, an error). Returns
// the number of bytes read (0 when the first read yields nothing), or -1 when
// the first wait fails. Bytes beyond `size` stay in the connection.
int trecvn(int fd, char *buf, size_t size, int ms);

// What trecvnUntil gives for a request that was not complete in time.
inline constexpr int kRequestOverdue = -2;

// trecvn with an end: the request, the pause that ends it included, must be
// complete by `deadline`. When it is not, returns kRequestOverdue; what had
// arrived of it is in `buf`, and is no request.
int trecvnUntil(int fd, char *buf, size_t size, int ms,
                std::chrono::steady_clock::time_point deadline);

// The command's outcome beside its code: 0 success, -1 failure; for a
// successful 0x91 also the four values the reader handed back.
struct CommandOutcome {
    int outcome = -1;
    ReaderParams params;
};

// Parses and executes one request (zero-terminated text). Returns the outcome
// code (0x90..0x94, 0x97, 0x10..0x13, or 0 for no recognised command) and
// fills `out`. Reader commands go through submitReaderCommand and block until
// the reader service loop has carried them out.
int parse_data(const char *text, CommandOutcome *out, const ManagementFiles &files = kDeviceFiles);

// Sends the plain reply {"response": n}. Returns 0; a failed send is
// reported with "Send data Failed".
int response(int fd, int n);

// The data reply of the query `code` (0x91, 0x11 or 0x13), or the plain
// reply 0 when the query's own reading fails (or for any other code).
// `params` are the values of a successful 0x91. Null when the text cannot be
// composed.
JsonText queryReplyText(int code, const ReaderParams &params, const ManagementFiles &files);

// Sends queryReplyText. Returns 0; a failed send (or a text that could not be
// composed) is reported with "Send data Failed".
int response_info(int fd, int code, const ReaderParams &params = {},
                  const ManagementFiles &files = kDeviceFiles);

// The reply texts, exactly as sent (no terminating zero is sent). Null when
// the text cannot be composed.
JsonText plainReplyText(int n);
JsonText readerInfoReplyText(int32_t devAddr, const ReaderParams &params);
JsonText netConfReplyText(const NetSettings &settings);
JsonText urlReplyText(const char *url);

// The server serves one client at a time. So that no client can keep the
// others out for long, a client is dropped when it has not completed a
// request within this time from its connection or from its last reply. A
// management tool sends its request as soon as it has connected, and the
// next one as soon as it has the reply.
inline constexpr std::chrono::milliseconds kRequestBound{10000};

// Serves one connection: request, execution, reply, until the client closes
// it, it fails, or a request is not complete within `requestBound` of the
// connection or of the last reply; then "Client <address> dropped: no
// complete request within <bound> s" is logged. After the reply to a stored
// network change it pauses 50 ms and calls `restart`. Does not close `fd`.
void serveClient(int fd, const ManagementFiles &files = kDeviceFiles,
                 RestartFn restart = restartBoard,
                 std::chrono::milliseconds requestBound = kRequestBound);

// When accept fails for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM), the server pauses this long and tries again; the waiting
// connection stays in the listen queue. Long enough not to spin, short
// enough that a client is served within a second of a descriptor coming
// free. While it lasts the log has a line at its start and one every
// kAcceptReminder, and one when a connection is accepted again.
inline constexpr std::chrono::milliseconds kAcceptPause{500};
inline constexpr std::chrono::seconds kAcceptReminder{60};

// One turn of the command server: accepts the next connection on
// `listener`, turns keepalive on, logs "Server accept client connect
// <address>" and serves it (serveClient) until it ends, then closes it. Ends
// the process when accept fails for another reason than the connection's own
// or a lack of resources (above).
void serveNextClient(int listener, const ManagementFiles &files = kDeviceFiles,
                     RestartFn restart = restartBoard,
                     std::chrono::milliseconds requestBound = kRequestBound);

}  // namespace tcpserver
