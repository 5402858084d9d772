#include "gateWarmUp.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "accessGateInternal.h"
#include "base/base.h"
#include "gateText.h"
#include "gateTransport.h"
#include "soapH.h"

namespace authorisation {

namespace {

// The name the server's certificate is issued for and the client checks,
// in a domain that never resolves.
constexpr char kHost[] = "warm-up.invalid";
// An address, which the exchange takes as it is, without a lookup; the
// connection is never made to it (connectToServer).
constexpr char kEndpoint[] = "https://127.0.0.1/warm-up";
constexpr char kCard[] = "00000000\n";
// The handshake's steps, each side's turn one step: TLS 1.3 takes 3.
constexpr int kHandshakeSteps = 16;

// A granted answer, as the access service sends one.
constexpr char kReplyBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:ns1=\"" SOAP_NAMESPACE_OF_ns1 "\"><SOAP-ENV:Body><ns1:GrantAccessResponse>"
    "<AccessGranted><OpenRelay>true</OpenRelay><Color>Color:001</Color></AccessGranted>"
    "</ns1:GrantAccessResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
constexpr char kReplyHeaderFormat[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: %zu\r\n"
    "Connection: close\r\n\r\n%s";

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct X509Deleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct SslCtxDeleter {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Adds the extension `nid` of `value` (OpenSSL's configuration syntax) to
// `cert`, issued by `issuer`.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate of `key` named `name`, issued by `issuer` (null: by itself),
// an hour valid, signed with `key`: a CA, or a host certificate for kHost.
// Null when it cannot be made.
X509Ptr makeCertificate(EVP_PKEY *key, const char *name, X509 *issuer)
{
    X509Ptr cert(X509_new());
    X509_NAME *subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
    X509 *const signer = issuer != nullptr ? issuer : cert.get();
    const bool made =
        subject != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer != nullptr ? 2 : 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(name), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
        X509_set_pubkey(cert.get(), key) == 1 &&
        (issuer == nullptr
             ? addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                   addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign")
             : addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:warm-up.invalid") &&
                   addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth")) &&
        X509_sign(cert.get(), key, EVP_sha256()) > 0;
    return made ? std::move(cert) : nullptr;
}

// The client's end of the socket pair and its TLS connection, handed to the
// runtime as the exchange's connection: the runtime closes both then.
struct Connection {
    base::ScopedFd socket;
    SslPtr ssl;
};
thread_local Connection *connection = nullptr;

// In place of the runtime's connect: the connection made already.
SOAP_SOCKET connectToServer(struct soap *soap, const char *, const char *, int)
{
    if (connection == nullptr || !connection->socket.valid())
        return SOAP_INVALID_SOCKET;
    soap->ssl = connection->ssl.release();
    return connection->socket.release();
}

bool nonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Both sides' handshakes on their ends of the socket pair, a step of each
// in turn, on this thread.
bool shakeHands(Connection &client, SSL *server, int serverEnd)
{
    if (!client.ssl || server == nullptr || !nonBlocking(client.socket.get()) ||
        !nonBlocking(serverEnd) || SSL_set_fd(client.ssl.get(), client.socket.get()) != 1 ||
        SSL_set_fd(server, serverEnd) != 1)
        return false;
    SSL_set_connect_state(client.ssl.get());
    SSL_set_accept_state(server);
    for (int step = 0; step < kHandshakeSteps; ++step) {
        const int c = SSL_do_handshake(client.ssl.get());
        const int s = SSL_do_handshake(server);
        if (c == 1 && s == 1)
            return true;
    }
    return false;
}

// The request as a check makes it, sent on the connection, and the reply
// read through the exchange's hooks: 0 when it is the granted answer.
int exchangeRequest(struct soap *soap)
{
    std::array<char, sizeof kCard * kEscapeGrowth> card{};
    escapeElementText(kCard, card);
    _ns1__GrantAccess request;
    request.Device.DeviceId = 0;
    request.Device.In = true_;
    request.Device.Passnumber = card.data();
    _ns1__GrantAccessResponse reply;
    const bool answered = soap_call___ns1__GrantAccess(soap, kEndpoint, kBuiltinSoapAction,
                                                       &request, &reply) == SOAP_OK;
    return answered && reply.AccessGranted.OpenRelay == true_ &&
                   lightCodeFor(reply.AccessGranted.Color) == 1
               ? 0
               : -1;
}

}  // namespace

int runCheckInMemory()
{
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr ca = key ? makeCertificate(key.get(), "warm-up CA", nullptr) : nullptr;
    X509Ptr host = ca ? makeCertificate(key.get(), kHost, ca.get()) : nullptr;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> serverCtx(SSL_CTX_new(TLS_server_method()));
    if (!host || !serverCtx || SSL_CTX_use_certificate(serverCtx.get(), host.get()) != 1 ||
        SSL_CTX_use_PrivateKey(serverCtx.get(), key.get()) != 1) {
        ERR_clear_error();
        return -1;
    }

    // Declared before the context, whose hooks use it until the very end.
    Exchange exchange;
    SoapContextPtr context = newSoapContext();
    struct soap *soap = context.get();
    X509_STORE *trusted = nullptr;
    if (soap == nullptr || makeTlsClientContext(soap, nullptr, kHost) != 0 ||
        (trusted = SSL_CTX_get_cert_store(soap->ctx)) == nullptr ||
        X509_STORE_add_cert(trusted, ca.get()) != 1) {
        ERR_clear_error();
        return -1;
    }
    soap_set_namespaces(soap, namespaces);
    setUpExchange(soap, &exchange);
    std::memcpy(exchange.serverName.data(), kHost, sizeof kHost);
    exchange.open = connectToServer;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    Connection client{base::ScopedFd(ends[0]), SslPtr(SSL_new(soap->ctx))};
    base::ScopedFd serverEnd(ends[1]);
    SslPtr server(SSL_new(serverCtx.get()));
    std::array<char, sizeof kReplyBody + sizeof kReplyHeaderFormat + 16> reply{};
    const int replyLength = std::snprintf(reply.data(), reply.size(), kReplyHeaderFormat,
                                          std::strlen(kReplyBody), kReplyBody);
    int result = -1;
    Exchange *const watched = watchHandshakesOf(&exchange);
    // The reply is written ahead, before the request: the one thread cannot
    // serve it while the runtime waits for it. The socket pair holds it.
    if (shakeHands(client, server.get(), serverEnd.get()) &&
        SSL_write(server.get(), reply.data(), replyLength) == replyLength) {
        connection = &client;
        result = exchangeRequest(soap);
        connection = nullptr;
    }
    watchHandshakesOf(watched);
    ERR_clear_error();
    return result;
}

}  // namespace authorisation
