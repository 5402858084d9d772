#include "tlsStream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "messages.h"

namespace management {

using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds left until `end`, rounded up, never below 0.
int msUntil(Clock::time_point end)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Waits until `fd` is ready for what OpenSSL asked (`error`), by `end`. 1
// ready, 0 the time ran out, -1 the wait failed or OpenSSL asked for
// something no wait gives.
int waitFor(int fd, int error, Clock::time_point end)
{
    short events = 0;
    if (error == SSL_ERROR_WANT_READ)
        events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE)
        events = POLLOUT;
    else
        return -1;
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, msUntil(end));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

// After a refused handshake: the alert that says why is on its way, and a
// TLS 1.3 client, whose side of the handshake was already done, may have
// sent its request behind its certificate. Closing with those bytes unread
// would answer with a reset, which can overtake the alert and leave the
// client with only "connection reset". So the write side is closed after
// the alert and what the client still sends is read and dropped, until it
// closes too, kRefusalDrainMax bytes or kRefusalLingerMs have passed.
constexpr int kRefusalLingerMs = 200;
constexpr size_t kRefusalDrainMax = 64 * 1024;

void drainRefused(int fd, Clock::time_point end)
{
    if (shutdown(fd, SHUT_WR) != 0)
        return;
    const Clock::time_point until =
        std::min(end, Clock::now() + std::chrono::milliseconds(kRefusalLingerMs));
    std::array<char, 4096> dropped;
    size_t total = 0;
    while (total < kRefusalDrainMax) {
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, msUntil(until));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const ssize_t got = recv(fd, dropped.data(), dropped.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return;
        total += static_cast<size_t>(got);
    }
}

// OpenSSL's first queued reason as text ("peer did not return a
// certificate") (and the queue emptied), or
// `otherwise` when it holds none.
void takeSslReason(char *out, size_t size, const char *otherwise)
{
    const unsigned long code = ERR_get_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (code == 0)
        std::snprintf(out, size, "%s", otherwise);
    else if (reason != nullptr)
        std::snprintf(out, size, "%s", reason);
    else
        ERR_error_string_n(code, out, size);
    ERR_clear_error();
}

}  // namespace

bool keyFileIsPrivate(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        base::log<kTlsFileUnusable>(path, std::strerror(errno));
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        base::log<kTlsKeyNotPrivate>(path, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

SslContextPtr makeServerContext(const char *certFile, const char *keyFile, const char *clientCaFile)
{
    if (!keyFileIsPrivate(keyFile))
        return nullptr;
    char why[256];
    SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        takeSslReason(why, sizeof why, "no memory");
        base::log<kTlsContextFailed>(why);
        return nullptr;
    }
    SSL_CTX *c = context.get();
    // Renegotiation is a second handshake inside the session that the
    // request framing would have to wait through; no client needs it.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A client that closes its socket without a close_notify has gone like
    // one that sends it (a request is complete once read, whatever comes).
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
        takeSslReason(why, sizeof why, "TLS 1.2 cannot be required");
        base::log<kTlsContextFailed>(why);
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(c, certFile) != 1) {
        takeSslReason(why, sizeof why, "not a PEM certificate");
        base::log<kTlsFileRefused>(certFile, why);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(c, keyFile, SSL_FILETYPE_PEM) != 1) {
        takeSslReason(why, sizeof why, "not a PEM key");
        base::log<kTlsFileRefused>(keyFile, why);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        takeSslReason(why, sizeof why, "the key is not the certificate's");
        base::log<kTlsFileRefused>(keyFile, why);
        return nullptr;
    }
    if (SSL_CTX_load_verify_locations(c, clientCaFile, nullptr) != 1) {
        takeSslReason(why, sizeof why, "not a PEM certificate");
        base::log<kTlsFileRefused>(clientCaFile, why);
        return nullptr;
    }
    // The CA's name goes to the client in the certificate request, so a
    // client with several certificates picks the right one.
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(clientCaFile);
    if (names != nullptr)
        SSL_CTX_set_client_CA_list(c, names);
    ERR_clear_error();
    // Only the client CA is trusted for clients, never the system's store.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // No session is resumed: each connection shows its certificate anew,
    // so a certificate that expired since is refused.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
    return context;
}

int acceptTls(SSL_CTX *context, int fd, const char *peer, std::chrono::milliseconds bound,
              SslPtr *session, char *subject, size_t subjectSize)
{
    const Clock::time_point end = Clock::now() + bound;
    const int flags = fcntl(fd, F_GETFL);
    SslPtr ssl(SSL_new(context));
    char why[256];
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !ssl ||
        SSL_set_fd(ssl.get(), fd) != 1) {
        takeSslReason(why, sizeof why, std::strerror(errno));
        base::log<kTlsClientRefused>(peer, why);
        return -1;
    }
    for (;;) {
        ERR_clear_error();
        const int done = SSL_accept(ssl.get());
        if (done == 1)
            break;
        const int error = SSL_get_error(ssl.get(), done);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int ready = waitFor(fd, error, end);
            if (ready > 0)
                continue;
            if (ready == 0) {
                base::log<kTlsHandshakeOverdue>(peer, std::chrono::duration<double>(bound).count());
                return -1;
            }
        }
        // A refused certificate says why in the verify result; anything
        // else (no certificate, an old protocol) in OpenSSL's queue.
        const long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK) {
            std::snprintf(why, sizeof why, "certificate: %s",
                          X509_verify_cert_error_string(verified));
            ERR_clear_error();
        } else {
            takeSslReason(why, sizeof why,
                          error == SSL_ERROR_SYSCALL ? "connection closed" : "handshake failed");
        }
        base::log<kTlsClientRefused>(peer, why);
        drainRefused(fd, end);
        return -1;
    }
    X509 *certificate = SSL_get0_peer_certificate(ssl.get());
    if (certificate == nullptr) {  // FAIL_IF_NO_PEER_CERT makes this unreachable
        base::log<kTlsClientRefused>(peer, "no client certificate");
        return -1;
    }
    if (X509_NAME_oneline(X509_get_subject_name(certificate), subject,
                          static_cast<int>(subjectSize)) == nullptr)
        std::snprintf(subject, subjectSize, "?");
    *session = std::move(ssl);
    return 0;
}

namespace {

SSL *sslOf(const Stream &stream)
{
    return static_cast<SSL *>(stream.session);
}

int tlsWait(const Stream &stream, int ms)
{
    SSL *ssl = sslOf(stream);
    // A session the client has ended (close_notify) is read at once: the
    // read gives 0, though the client may keep its socket open.
    if (SSL_pending(ssl) > 0 || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0)
        return 1;
    const bool noLimit = ms == kWaitNoLimit;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(noLimit ? 0 : ms);
    for (;;) {
        const int ready = noLimit ? base::waitReadableNoLimit(stream.fd, kSelectFailed)
                                  : base::waitReadable(stream.fd, msUntil(end), kSelectFailed);
        if (ready <= 0)
            return ready;
        // Readable bytes may be a record without data; a peek takes it and
        // says whether data came.
        char byte;
        ERR_clear_error();
        const int n = SSL_peek(ssl, &byte, 1);
        if (n > 0 || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
            return 1;
    }
}

ssize_t tlsRead(const Stream &stream, char *buf, size_t size)
{
    SSL *ssl = sslOf(stream);
    ERR_clear_error();
    const int n = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n > 0)
        return n;
    const int error = SSL_get_error(ssl, n);
    ERR_clear_error();
    // A close_notify, or a socket closed without one: the client has gone.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0))
        return 0;
    return -1;
}

ssize_t tlsWrite(const Stream &stream, const char *buf, size_t size)
{
    SSL *ssl = sslOf(stream);
    const Clock::time_point end = Clock::now() + kTlsWriteBound;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_write(ssl, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0)
            return n;
        const int error = SSL_get_error(ssl, n);
        if (waitFor(stream.fd, error, end) <= 0) {
            ERR_clear_error();
            return -1;
        }
    }
}

constexpr StreamOps kTlsSession{tlsWait, tlsRead, tlsWrite};

}  // namespace

Stream tlsStream(SSL *ssl, int fd)
{
    return Stream{&kTlsSession, fd, ssl};
}

void closeTls(SSL *ssl)
{
    // After a fatal error OpenSSL must not send anything more.
    if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0 && SSL_is_init_finished(ssl))
        (void)SSL_shutdown(ssl);
    ERR_clear_error();
}

}  // namespace management
