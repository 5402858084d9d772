// The command server's framing: a request is whatever arrives in one burst
// (no delimiter, no length), and a reply goes out as the printed text in one
// write, without its terminating zero. Both work on a Stream, so any layer
// over the socket frames the same way; the fd forms are the plain socket's.
#pragma once

#include <chrono>
#include <cstddef>

#include "management/jsonOwners.h"
#include "management/protocol.h"
#include "tcpStream.h"

namespace management {

// One request is at most this many bytes; the buffer holds one zero more.
inline constexpr size_t kRequestMax = 1024;
// A request ends at the first pause of kBurstPauseMs (management/protocol.h).

// Waits up to `ms` milliseconds for `fd` to become readable, then does one
// recv of at most `size` bytes. Returns what recv returned (count, 0 when the
// peer closed, -1 on error), 0 when the wait timed out, and -1 when the wait
// itself failed (reported with perror "select error\n").
int trecv(const Stream &stream, char *buf, size_t size, int ms);
int trecv(int fd, char *buf, size_t size, int ms);

// Reads one request into `buf`: waits without a time limit for `fd` to
// become readable, then reads with trecv until `size` bytes have arrived or a
// read yields nothing (a pause of `ms`, the peer closed, an error). Returns
// the number of bytes read (0 when the first read yields nothing), or -1 when
// the first wait fails. Bytes beyond `size` stay in the connection.
int trecvn(const Stream &stream, char *buf, size_t size, int ms);
int trecvn(int fd, char *buf, size_t size, int ms);

// What trecvnUntil gives for a request that was not complete in time.
inline constexpr int kRequestOverdue = -2;

// trecvn with an end: the request, the pause that ends it included, must be
// complete by `deadline`. When it is not, returns kRequestOverdue; what had
// arrived of it is in `buf`, and is no request.
int trecvnUntil(const Stream &stream, char *buf, size_t size, int ms,
                std::chrono::steady_clock::time_point deadline);
int trecvnUntil(int fd, char *buf, size_t size, int ms,
                std::chrono::steady_clock::time_point deadline);

// Sends `text` without its terminating zero in one write. A text that could
// not be composed (null) or a failed write is reported with "Send data
// Failed"; nothing is repeated.
void sendText(const Stream &stream, const JsonText &text);

}  // namespace management
