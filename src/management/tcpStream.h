// The command server's reads and writes on one connection, behind a seam:
// the framing and the connection loop never touch the socket themselves, so
// a layer over it (TLS) can serve the same requests and replies by handing
// in its own operations. The plain socket is the one layer now.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace management {

struct Stream;

// Every operation returns at once with what the layer reports; none
// allocates, none throws.
struct StreamOps {
    // Waits up to `ms` milliseconds (kWaitNoLimit: without a limit) until a
    // read would not block. 1 ready, 0 the time ran out, -1 the wait failed
    // (reported with perror "select error\n"). A layer that holds bytes it
    // has already taken from the socket is ready without waiting.
    int (*wait)(const Stream &stream, int ms);
    // One read of at most `size` bytes: the count, 0 when the peer closed,
    // -1 on error.
    ssize_t (*read)(const Stream &stream, char *buf, size_t size);
    // One write of `size` bytes: the count written, or -1. A peer that has
    // gone makes it fail; it never ends the process (no SIGPIPE).
    ssize_t (*write)(const Stream &stream, const char *buf, size_t size);
};

inline constexpr int kWaitNoLimit = -1;

struct Stream {
    const StreamOps *ops;
    int fd;         // the connected socket; its peer is the client
    void *session;  // the layer's own state over `fd`; null for the plain socket
};

// The connected socket `fd` read and written as it is.
Stream plainStream(int fd);

}  // namespace management
