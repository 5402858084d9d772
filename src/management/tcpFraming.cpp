#include "tcpFraming.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/base.h"
#include "messages.h"

namespace management {

using Clock = std::chrono::steady_clock;

int trecv(const Stream &stream, char *buf, size_t size, int ms)
{
    const int ready = stream.ops->wait(stream, ms);
    if (ready <= 0)
        return ready;
    return static_cast<int>(stream.ops->read(stream, buf, size));
}

int trecv(int fd, char *buf, size_t size, int ms)
{
    return trecv(plainStream(fd), buf, size, ms);
}

namespace {

// Milliseconds left until `deadline`, rounded up so that a wait of them does
// not end before it, and never below 0.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// trecvn, and trecvnUntil when `deadline` is given.
int readRequest(const Stream &stream, char *buf, size_t size, int ms,
                const Clock::time_point *deadline)
{
    const int ready =
        stream.ops->wait(stream, deadline == nullptr ? kWaitNoLimit : msLeft(*deadline));
    if (ready < 0)
        return -1;
    if (ready == 0)
        return kRequestOverdue;
    size_t received = 0;
    while (received < size) {
        // No wait goes past the deadline; one that ends there has not seen
        // the pause that would have ended the request.
        const int waitMs = deadline == nullptr ? ms : std::min(ms, msLeft(*deadline));
        const int n = trecv(stream, buf + received, size - received, waitMs);
        if (n == 0 && deadline != nullptr && Clock::now() >= *deadline)
            return kRequestOverdue;
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
    }
    return static_cast<int>(received);
}

}  // namespace

int trecvn(const Stream &stream, char *buf, size_t size, int ms)
{
    return readRequest(stream, buf, size, ms, nullptr);
}

int trecvn(int fd, char *buf, size_t size, int ms)
{
    return trecvn(plainStream(fd), buf, size, ms);
}

int trecvnUntil(const Stream &stream, char *buf, size_t size, int ms, Clock::time_point deadline)
{
    return readRequest(stream, buf, size, ms, &deadline);
}

int trecvnUntil(int fd, char *buf, size_t size, int ms, Clock::time_point deadline)
{
    return trecvnUntil(plainStream(fd), buf, size, ms, deadline);
}

void sendText(const Stream &stream, const JsonText &text)
{
    if (text == nullptr || stream.ops->write(stream, text.get(), std::strlen(text.get())) < 0)
        base::log<kSendFailed>();
}

}  // namespace management
