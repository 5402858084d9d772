/*
 * Runs the TCP side of the command server: opens the listening socket, accepts clients one at a
 * time and carries each request through reading, execution, audit and reply. Control goes from
 * thread_tcpserver through serveNextClient and acceptClient into serveClient, which holds the
 * thread until that client is done, so later clients wait in the listen queue. The thread does not
 * open the listener itself but takes over a socket handed to it at its start. A listener that
 * cannot be set up ends the process, while a failed read ends just the one connection.
 */
#include "tcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "management/tcpserver.h"
#include "messages.h"
#include "tcpCommands.h"
#include "tcpFraming.h"

namespace management {

using Clock = std::chrono::steady_clock;

namespace {

// The peer's address as text, or "unknown" when it has none (not IPv4).
void peerAddress(int fd, std::array<char, INET_ADDRSTRLEN> *address)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET ||
        inet_ntop(AF_INET, &peer.sin_addr, address->data(), address->size()) == nullptr)
        std::snprintf(address->data(), address->size(), "unknown");
}

}  // namespace

// The default ClientAudit has a null client, so on this path a command is recorded only when
// commandIsAudited says so.
void serveClient(const Stream &stream, const base::Paths &files, RestartFn restart,
                 std::chrono::milliseconds requestBound)
{
    serveClient(stream, files, ClientAudit{}, restart, requestBound);
}

// The request loop behind the other overloads. Requests and replies go through `stream`; its fd is
// used directly only to look up the peer's address.
void serveClient(const Stream &stream, const base::Paths &files, const ClientAudit &audit,
                 RestartFn restart, std::chrono::milliseconds requestBound)
{
    std::array<char, kRequestMax + 1> request;
    Clock::time_point deadline = Clock::now() + requestBound;
    for (;;) {
        // Parsing and logging take the buffer as zero-terminated text. At most kRequestMax bytes
        // are read into kRequestMax + 1, so the last zero survives even a full request, and
        // refilling keeps the tail of a longer earlier request out of a shorter one.
        request.fill('\0');
        const int received =
            trecvnUntil(stream, request.data(), kRequestMax, kBurstPauseMs, deadline);
        if (received == kRequestOverdue) {
            std::array<char, INET_ADDRSTRLEN> address{};
            peerAddress(stream.fd, &address);
            base::log<kClientDropped>(address.data(),
                                      std::chrono::duration<double>(requestBound).count());
            return;
        }
        // 0 or -1 here: the peer closed, or the wait or read failed. There is nobody to answer, so
        // the loop ends without a reply.
        if (received <= 0)
            return;
        base::log<kRequestEcho>(request.data());
        CommandReply reply;
        const int code = parse_data(request.data(), &reply, files);
        const char *setting = nullptr;
        const bool audited = commandIsAudited(code, &setting);
        // A certificate's subject widens the audit to every recognised command. Code 0 has no row
        // in the table, so it must not reach the name lookup below through this branch.
        if (audited || (audit.client != nullptr && code != 0)) {
            std::array<char, INET_ADDRSTRLEN> address{};
            peerAddress(stream.fd, &address);
            recordCommandEvents(findCommandByCode(code)->name, address.data(), audit.server,
                                setting, reply.response == 1, audit.client);
        }
        // Read before the next line moves `reply` away.
        const bool restarts = reply.restart;
        sendText(stream, replyText(code, std::move(reply)));
        // Counted from after the send, so the time a command takes to execute does not shorten the
        // client's time for its next request.
        deadline = Clock::now() + requestBound;
        // A failed send is only logged by sendText, so the restart goes ahead even if the client
        // never got the reply. If `restart` returns, the loop goes on serving this client.
        if (restarts) {
            usleep(kRestartDelayUs);
            restart();
        }
    }
}

void serveClient(int fd, const base::Paths &files, RestartFn restart,
                 std::chrono::milliseconds requestBound)
{
    serveClient(plainStream(fd), files, restart, requestBound);
}

int enableKeepalive(int fd, const KeepaliveTimes &times)
{
    const int on = 1;
    // With the defaults this is (60 + 10 * 6) * 1000 = 120000 ms, the same two minutes after which
    // unanswered probes drop a silent connection.
    const unsigned int userTimeoutMs =
        static_cast<unsigned int>(times.idleSeconds + times.intervalSeconds * times.probes) * 1000u;
    // setsockopt gives 0 or -1, so or-ing the results keeps any failure while the remaining
    // options are still tried.
    int failed = 0;
    failed |= setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    failed |=
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &times.idleSeconds, sizeof times.idleSeconds);
    failed |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &times.intervalSeconds,
                         sizeof times.intervalSeconds);
    failed |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &times.probes, sizeof times.probes);
    failed |= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
    return failed != 0 ? -1 : 0;
}

namespace {

base::ScopedFd openListener()
{
    base::ScopedFd listener(socket(AF_INET, SOCK_STREAM, 0));
    if (!listener.valid()) {
        base::logSystemError(kTcpSocketFailed);
        base::exitFatal();
    }
    // Lets the daemon bind its port again after a restart while old connections linger in
    // TIME_WAIT.
    const int on = 1;
    (void)setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kTcpPort);
    if (bind(listener.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        base::log<kTcpBindFailed>();
        base::exitFatal();
    }
    if (listen(listener.get(), kBacklog) != 0) {
        base::log<kTcpListenFailed>();
        base::exitFatal();
    }
    return listener;
}

// Errors that Linux's accept passes on from a connection that failed while
// it waited in the queue; they concern that one connection, not the
// listening socket, so the server takes the next one.
bool connectionFailedInQueue(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Errors of accept that say the process or the system is short of
// descriptors or memory for the next connection. The listening socket is
// sound and the connection waits in the listen queue, so the server pauses
// and tries again instead of ending the daemon, and with it the card flow.
bool shortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The log of one spell of accepts failing for want of resources: a line when
// it starts, one a minute while it lasts, and one when a connection is
// accepted again, never one per attempt (two a second).
class ShortSpell {
public:
    void failed(int error)
    {
        const Clock::time_point now = Clock::now();
        ++failures_;
        if (failures_ == 1) {
            base::log<kAcceptShort>(std::strerror(error),
                                    std::chrono::duration<double>(kAcceptPause).count());
            // Set at the first failure, so the reminder test never reads an unset time. With a 500
            // ms pause and a 60 s reminder, the second line comes after about 120 further
            // failures.
            lastLine_ = now;
        } else if (now - lastLine_ >= kAcceptReminder) {
            base::log<kAcceptStillShort>(std::strerror(error), failures_);
            lastLine_ = now;
        }
    }
    void accepted() const
    {
        if (failures_ > 0)
            base::log<kAcceptAgain>(failures_);
    }

private:
    unsigned long failures_ = 0;
    Clock::time_point lastLine_;
};

}  // namespace

base::ScopedFd acceptClient(int listener, sockaddr_in *peer)
{
    ShortSpell spell;
    for (;;) {
        // accept overwrites the length, so it is set anew for each attempt.
        socklen_t length = sizeof *peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr *>(peer), &length);
        if (fd >= 0) {
            spell.accepted();
            return base::ScopedFd(fd);
        }
        // Saved at once, because the logging calls below may change errno.
        const int error = errno;
        // Retried without a pause, and without ending a running spell: only an accepted connection
        // does that.
        if (connectionFailedInQueue(error))
            continue;
        if (!shortOfResources(error)) {
            base::log<kTcpAcceptFailed>();
            base::exitFatal();
        }
        spell.failed(error);
        std::this_thread::sleep_for(kAcceptPause);
    }
}

void addressText(const sockaddr_in &peer, std::array<char, INET_ADDRSTRLEN> *address)
{
    if (inet_ntop(AF_INET, &peer.sin_addr, address->data(), address->size()) == nullptr)
        std::snprintf(address->data(), address->size(), "unknown");
}

void serveNextClient(int listener, const base::Paths &files, RestartFn restart,
                     std::chrono::milliseconds requestBound)
{
    sockaddr_in peer{};
    // Owns the descriptor for this turn; the connection is closed when the function returns, since
    // serveClient leaves it open.
    const base::ScopedFd client = acceptClient(listener, &peer);
    (void)enableKeepalive(client.get());
    std::array<char, INET_ADDRSTRLEN> address{};
    inet_ntop(AF_INET, &peer.sin_addr, address.data(), address.size());
    base::log<kClientConnected>(address.data());
    serveClient(client.get(), files, restart, requestBound);
}

int openTcpServer()
{
    // Gives up ownership, so the socket stays open and the caller must close it.
    return openListener().release();
}

void *thread_tcpserver(void *arg)
{
    // `arg` must point to a ServerStart, and the Paths it refers to must outlive this endless
    // loop, which keeps using them by reference.
    const ServerStart &start = *static_cast<const ServerStart *>(arg);
    const base::Paths &files = *start.files;
    const base::ScopedFd listener(start.socket);
    for (;;)
        serveNextClient(listener.get(), files);
}

}  // namespace management
