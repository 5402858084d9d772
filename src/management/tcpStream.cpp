#include "tcpStream.h"

#include <sys/socket.h>

#include "base/base.h"
#include "messages.h"

namespace management {

namespace {

int plainWait(const Stream &stream, int ms)
{
    return ms == kWaitNoLimit ? base::waitReadableNoLimit(stream.fd, kSelectFailed)
                              : base::waitReadable(stream.fd, ms, kSelectFailed);
}

ssize_t plainRead(const Stream &stream, char *buf, size_t size)
{
    return recv(stream.fd, buf, size, 0);
}

// MSG_NOSIGNAL: a client that has gone makes the send fail, never ends the
// process.
ssize_t plainWrite(const Stream &stream, const char *buf, size_t size)
{
    return send(stream.fd, buf, size, MSG_NOSIGNAL);
}

constexpr StreamOps kPlainSocket{plainWait, plainRead, plainWrite};

}  // namespace

Stream plainStream(int fd)
{
    return Stream{&kPlainSocket, fd, nullptr};
}

}  // namespace management
