#include "gateTransport.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gateMessages.h"

namespace gate {

namespace {

// Depth of the elements as the runtime counts them while it reads a reply.
constexpr short kEnvelopeLevel = 0;
constexpr short kBodyChildLevel = 2;

constexpr char kEnvelopeTag[] = "SOAP-ENV:Envelope";
constexpr char kResponseTag[] = "ns1:GrantAccessResponse";
constexpr char kResponseName[] = "GrantAccessResponse";
constexpr char kAcceptEncoding[] = "Accept-Encoding";

Exchange *exchangeOf(struct soap *soap)
{
    return static_cast<Exchange *>(soap->user);
}

bool hasScheme(const char *endpoint, const char *scheme)
{
    return strncasecmp(endpoint, scheme, std::strlen(scheme)) == 0;
}

bool isHttps(const char *endpoint)
{
    return hasScheme(endpoint, "https://");
}

bool isIpAddress(const char *host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

const char *localName(const char *tag)
{
    const char *colon = std::strchr(tag, ':');
    return colon ? colon + 1 : tag;
}

// --- TLS handshake time limit --------------------------------------------
// gSOAP limits each wait of the handshake but not the handshake as a whole:
// a peer sending its handshake a little at a time holds the check for as long
// as it likes. While a handshake runs, every read of the connection first
// looks at the deadline, and past it fails the read, which ends the handshake.

int exchangeIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

long failReadsPastDeadline(BIO *bio, int oper, const char *, size_t, int, long, int ret, size_t *)
{
    if (oper != BIO_CB_READ)
        return ret;
    auto *exchange = reinterpret_cast<Exchange *>(BIO_get_callback_arg(bio));
    if (exchange != nullptr && std::chrono::steady_clock::now() >= exchange->handshakeDeadline) {
        exchange->handshakeTimedOut = true;
        // A hard failure, not "try again": the flags may still say so from
        // the last read that found no data.
        BIO_clear_retry_flags(bio);
        errno = ETIMEDOUT;
        return -1;
    }
    return ret;
}

void watchHandshake(const SSL *ssl, int where, int)
{
    auto *exchange = static_cast<Exchange *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex()));
    BIO *rbio = SSL_get_rbio(ssl);
    if (exchange == nullptr || rbio == nullptr)
        return;
    if (where & SSL_CB_HANDSHAKE_START) {
        exchange->handshakeDeadline = std::chrono::steady_clock::now() + kHandshakeLimit;
        BIO_set_callback_arg(rbio, reinterpret_cast<char *>(exchange));
        BIO_set_callback_ex(rbio, failReadsPastDeadline);
    } else if (where & SSL_CB_HANDSHAKE_DONE) {
        BIO_set_callback_ex(rbio, nullptr);
    }
}

// --- hooks of the exchange -----------------------------------------------

// The runtime announces gzip and deflate when it is built with zlib; the
// request carries only its fixed header list.
int sendHeaderExceptAcceptEncoding(struct soap *soap, const char *key, const char *value)
{
    if (key != nullptr && strcasecmp(key, kAcceptEncoding) == 0)
        return SOAP_OK;
    return exchangeOf(soap)->sendHeader(soap, key, value);
}

// After a failed exchange the runtime would wait up to 5 s for the peer to
// close its TLS side; a failing shutdown makes it close at once instead.
int shutdownWithoutWaitAfterFailure(struct soap *soap, SOAP_SOCKET sock, int how)
{
    int result = exchangeOf(soap)->shutdownSocket(soap, sock, how);
    if (soap->error != SOAP_OK)
        return SOAP_EOF;
    return result;
}

// Called for each element the runtime starts to read, before it matches the
// element's name. Namespaces are checked as usual everywhere except inside
// the GrantAccessResponse element, whose children are taken by their local
// names whatever prefix they carry; that element itself must be in the
// service namespace, and the reply must be a SOAP envelope.
int readElement(struct soap *soap, const char *tag)
{
    Exchange *exchange = exchangeOf(soap);
    if (soap->level > kBodyChildLevel && exchange->inResponse) {
        soap->mode |= SOAP_XML_IGNORENS;
        return SOAP_OK;
    }
    soap->mode &= ~SOAP_XML_IGNORENS;
    exchange->inResponse = false;
    if (soap->level == kEnvelopeLevel && soap_match_tag(soap, tag, kEnvelopeTag) != SOAP_OK)
        return soap->error = SOAP_VERSIONMISMATCH;
    if (soap->level == kBodyChildLevel) {
        if (soap_match_tag(soap, tag, kResponseTag) == SOAP_OK)
            exchange->inResponse = true;
        else if (std::strcmp(localName(tag), kResponseName) == 0)
            return soap->error = SOAP_NAMESPACE;
    }
    return SOAP_OK;
}

}  // namespace

void SoapContextDeleter::operator()(struct soap *soap) const
{
    soap_destroy(soap);
    soap_end(soap);
    soap_done(soap);
    soap_free(soap);
}

SoapContextPtr newSoapContext()
{
    return SoapContextPtr(soap_new());
}

int setUpTlsClient(struct soap *soap, const char *endpoint, Exchange *exchange)
{
    if (soap_ssl_client_context(soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1, nullptr,
                                nullptr, nullptr, nullptr, nullptr) != SOAP_OK)
        return -1;
    if (!isHttps(endpoint))
        return 0;
    // The host as the runtime will read it from the URL when it connects.
    soap_set_endpoint(soap, endpoint);
    if (soap->host[0] == '\0')
        return 0;  // checkEndpoint refuses it before anything is sent
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(soap->ctx);
    int set = isIpAddress(soap->host) ? X509_VERIFY_PARAM_set1_ip_asc(param, soap->host)
                                      : X509_VERIFY_PARAM_set1_host(param, soap->host, 0);
    if (set != 1 || SSL_CTX_set_ex_data(soap->ctx, exchangeIndex(), exchange) != 1) {
        soap_set_receiver_error(soap, kFaultTls, kFaultTlsHost, SOAP_SSL_ERROR);
        return -1;
    }
    SSL_CTX_set_info_callback(soap->ctx, watchHandshake);
    return 0;
}

void setUpExchange(struct soap *soap, Exchange *exchange)
{
    soap->mode |= SOAP_C_UTFSTRING;
    soap->imode |= SOAP_C_UTFSTRING;
    soap->omode |= SOAP_C_UTFSTRING;
    soap->send_timeout = kIoTimeout;
    soap->recv_timeout = kIoTimeout;
    soap->connect_timeout = kConnectTimeout;
    soap->user = exchange;
    exchange->sendHeader = soap->fposthdr;
    soap->fposthdr = sendHeaderExceptAcceptEncoding;
    exchange->shutdownSocket = soap->fshutdownsocket;
    soap->fshutdownsocket = shutdownWithoutWaitAfterFailure;
    soap->feltbegin = readElement;
}

int checkEndpoint(struct soap *soap, const char *endpoint)
{
    if (!hasScheme(endpoint, "http://") && !isHttps(endpoint)) {
        soap_set_sender_error(soap, kFaultUrl, kFaultUrlScheme, SOAP_TCP_ERROR);
        return -1;
    }
    soap_set_endpoint(soap, endpoint);
    if (soap->host[0] == '\0') {
        soap_set_sender_error(soap, kFaultUrl, kFaultUrlHost, SOAP_TCP_ERROR);
        return -1;
    }
    return 0;
}

}  // namespace gate
