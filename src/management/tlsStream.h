// The command server's requests and replies over TLS: a Stream whose layer
// is an OpenSSL session on the connected socket, the server's context
// (mutual TLS: the reader's certificate and key, client certificates
// required and verified against the client CA), and a handshake with an end
// so that a slow or silent client cannot hold the listener.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "tcpStream.h"

namespace management {

struct SslContextDeleter {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

struct SslDeleter {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Whether the key file `path` is the owner's alone: no permission for group
// or others. Logs why not (also a file that cannot be looked at) and
// returns false.
bool keyFileIsPrivate(const char *path);

// The context of the TLS listener: TLS 1.2 or newer, `certFile` (PEM, the
// chain) with its `keyFile`, and a client certificate required, its chain
// and validity checked against `clientCaFile`. Null when a file cannot be
// used, the key is not private (keyFileIsPrivate) or does not match: then
// a line says which and why.
SslContextPtr makeServerContext(const char *certFile, const char *keyFile,
                                const char *clientCaFile);

// How long a client has to complete its handshake from its connection.
inline constexpr std::chrono::milliseconds kHandshakeBound{5000};

// The handshake on the connected socket `fd` (made non-blocking: the layer
// waits itself, each wait bounded), ending by `bound`. Returns 0 with the
// session in `*session` and the client certificate's subject
// ("/CN=.../O=...", cut to `subjectSize`) in `subject`; -1 when the client
// was refused or did not finish in time, after a line with `peer` and why.
int acceptTls(SSL_CTX *context, int fd, const char *peer, std::chrono::milliseconds bound,
              SslPtr *session, char *subject, size_t subjectSize);

// The session `ssl` over its socket `fd` as a Stream. A wait is ready when
// application data can be read, or the session has ended or failed (the
// read then says which); a record without data (a TLS 1.3 key update, a
// ticket) is taken and waited past. A write waits at most kTlsWriteBound
// for the socket to take it.
Stream tlsStream(SSL *ssl, int fd);
inline constexpr std::chrono::milliseconds kTlsWriteBound{10000};

// Ends the session with a close_notify when it has not failed; never waits.
void closeTls(SSL *ssl);

}  // namespace management
