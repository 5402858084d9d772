#include "tlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "management/tlsserver.h"
#include "messages.h"

namespace management {

void serveNextTlsClient(int listener, SSL_CTX *context, const base::Paths &files, RestartFn restart,
                        std::chrono::milliseconds requestBound,
                        std::chrono::milliseconds handshakeBound)
{
    sockaddr_in peer{};
    const base::ScopedFd client = acceptClient(listener, &peer);
    (void)enableKeepalive(client.get());
    std::array<char, INET_ADDRSTRLEN> address{};
    addressText(peer, &address);
    SslPtr session;
    std::array<char, kClientSubjectMax + 1> subject{};
    if (acceptTls(context, client.get(), address.data(), handshakeBound, &session, subject.data(),
                  subject.size()) != 0)
        return;
    base::log<kTlsClientConnected>(address.data(), subject.data());
    serveClient(tlsStream(session.get(), client.get()), files,
                ClientAudit{.server = "tls", .client = subject.data()}, restart, requestBound);
    closeTls(session.get());
}

int openTlsListener(uint16_t port)
{
    base::ScopedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (!listener.valid() ||
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        listen(listener.get(), kBacklog) != 0) {
        base::log<kTlsListenFailed>(static_cast<unsigned>(port), std::strerror(errno));
        return -1;
    }
    return listener.release();
}

namespace {

// The context that openTlsServer made, for the thread it starts; it lives as
// long as the process.
SslContextPtr serverContext;

}  // namespace

int openTlsServer(const config::ManagementSection &section)
{
    SslContextPtr context = makeServerContext(section.cert, section.key, section.clientCa);
    if (!context)
        return -1;
    const int listener = openTlsListener(section.tlsPort);
    if (listener < 0)
        return -1;
    serverContext = std::move(context);
    base::log<kTlsListening>(static_cast<unsigned>(section.tlsPort), section.clientCa);
    return listener;
}

void *thread_tlsserver(void *arg)
{
    // OpenSSL writes to the socket with write(2): a client that has gone
    // would raise SIGPIPE in this thread. Blocked here, the write fails
    // instead (the daemon ignores the signal too; this keeps a test
    // process alive as well).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const ServerStart &start = *static_cast<const ServerStart *>(arg);
    const base::ScopedFd listener(start.socket);
    for (;;)
        serveNextTlsClient(listener.get(), serverContext.get(), *start.files);
}

}  // namespace management
