#include "gateTransport.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "gateWarmUp.h"
#include "messages.h"
#include "trustStore.h"

namespace authorisation {

namespace {

// Depth of the elements as the runtime counts them while it reads a reply.
constexpr short kEnvelopeLevel = 0;
constexpr short kBodyChildLevel = 2;

constexpr char kEnvelopeTag[] = "SOAP-ENV:Envelope";
constexpr char kResponseTag[] = "ns1:GrantAccessResponse";
constexpr char kResponseName[] = "GrantAccessResponse";
constexpr char kAcceptEncoding[] = "Accept-Encoding";
constexpr char kContentLength[] = "Content-Length";

using Clock = std::chrono::steady_clock;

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

// --- deadline of the whole exchange ----------------------------------------
// gSOAP limits each wait for the peer, never the exchange as a whole. The
// lookup and each connection, send and receive of the runtime go through the
// hooks below, which give them what is left of the deadline as their limit
// where that is shorter than their own, and nothing once it has passed.

// `limit` (negative microseconds, as gSOAP reads it) or `left`, whichever is
// shorter; at least a microsecond, since 0 would mean no limit at all.
int waitWithin(int limit, Clock::duration left)
{
    const long long leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return -static_cast<int>(std::clamp<long long>(leftUs, 1, -static_cast<long long>(limit)));
}

// Sets the runtime's waits for the next step; false, with the deadline marked
// as what ended the exchange, when nothing is left of it.
bool limitWaits(struct soap *soap, Exchange *exchange)
{
    const Clock::duration left = exchange->deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        exchange->expired = TimeLimit::check;
        return false;
    }
    soap->connect_timeout = waitWithin(kConnectTimeout, left);
    soap->send_timeout = waitWithin(kIoTimeout, left);
    soap->recv_timeout = waitWithin(kIoTimeout, left);
    return true;
}

// The words for a check that ran out of its deadline, full or shortened.
const char *checkTimeText(const Exchange *exchange)
{
    return exchange->shortDeadline ? kFaultShortCheckTime : kFaultCheckTime;
}

// After a step failed: a wait that ran out at the deadline ended it.
void noteDeadline(Exchange *exchange)
{
    if (exchange->expired == TimeLimit::none && Clock::now() >= exchange->deadline)
        exchange->expired = TimeLimit::check;
}

// Connects as the runtime would, but with the host looked up here, within
// its own limit and the deadline: each of its addresses in turn, handed to
// the runtime as the host to connect to, until one takes the connection. A
// failed TLS handshake ends it: the next address would be the same service.
SOAP_SOCKET openWithinDeadline(struct soap *soap, const char *endpoint, const char *host, int port)
{
    Exchange *exchange = exchangeOf(soap);
    HostAddresses addresses;
    int error = 0;
    const int found = lookUpHost(host, std::min(Clock::now() + kLookupLimit, exchange->deadline),
                                 &addresses, &error);
    if (found == kLookupTimedOut) {
        exchange->expired =
            Clock::now() >= exchange->deadline ? TimeLimit::check : TimeLimit::lookup;
        soap_set_receiver_error(soap, kFaultTimeout, kFaultLookupTime, SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    if (found != 0) {
        exchange->lookupFailed = true;
        soap_set_receiver_error(soap, gai_strerror(error), kFaultLookupDetail, SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    SOAP_SOCKET sock = SOAP_INVALID_SOCKET;
    for (size_t i = 0; i < addresses.count && limitWaits(soap, exchange); ++i) {
        exchange->handshakeStarted = false;
        soap->error = SOAP_OK;
        sock = exchange->open(soap, endpoint, addresses.text[i].data(), port);
        if (soap_valid_socket(sock) || exchange->handshakeStarted)
            break;
    }
    if (!soap_valid_socket(sock)) {
        noteDeadline(exchange);
        if (soap->error == SOAP_OK)  // the deadline came before any address was tried
            soap_set_receiver_error(soap, kFaultTimeout, checkTimeText(exchange), SOAP_TCP_ERROR);
    }
    return sock;
}

// After a send or receive that failed: it took at least its whole wait
// (`limit`, as gSOAP reads it), so the wait ran out rather than the
// connection ending. The runtime says the same of both.
void noteWait(Exchange *exchange, Clock::time_point start, int limit)
{
    if (Clock::now() - start >= std::chrono::microseconds(-static_cast<long long>(limit)))
        exchange->waitRanOut = true;
}

int sendWithinDeadline(struct soap *soap, const char *data, size_t size)
{
    Exchange *exchange = exchangeOf(soap);
    if (!limitWaits(soap, exchange))
        return SOAP_EOF;
    const Clock::time_point start = Clock::now();
    const int result = exchange->send(soap, data, size);
    if (result != SOAP_OK) {
        noteDeadline(exchange);
        noteWait(exchange, start, soap->send_timeout);
    }
    return result;
}

// A read of 0 bytes is the end of the input to the runtime. Every byte of
// the reply is counted here, before the runtime sees it: the header against
// kReplyHeaderLimit, from its end on the body against kReplyLengthLimit, its
// chunk framing included. A byte past a limit is not handed on, and the end
// of the input it makes fails the exchange.
size_t receiveWithinDeadline(struct soap *soap, char *data, size_t size)
{
    Exchange *exchange = exchangeOf(soap);
    if (exchange->tooLarge || !limitWaits(soap, exchange))
        return 0;
    const Clock::time_point start = Clock::now();
    const size_t got = exchange->receive(soap, data, size);
    if (got == 0) {
        noteDeadline(exchange);
        noteWait(exchange, start, soap->recv_timeout);
        return 0;
    }
    exchange->received += got;
    if (exchange->inBody ? exchange->received - exchange->headerSize > kReplyLengthLimit
                         : exchange->received > kReplyHeaderLimit) {
        exchange->tooLarge = true;
        return 0;
    }
    return got;
}

// The runtime's reading of the HTTP header. When it returns, the header has
// been taken from the runtime's buffer, and what the buffer still holds is
// the start of the body: from here on the bytes received count as the body.
// (A "100 Continue" and the header after it, should the runtime read them in
// two calls, count as header and body: both well within their limits.)
int parseWithinLimit(struct soap *soap)
{
    Exchange *exchange = exchangeOf(soap);
    const int result = exchange->parse(soap);
    const size_t buffered = soap->buflen > soap->bufidx ? soap->buflen - soap->bufidx : 0;
    exchange->headerSize =
        exchange->received - std::min<unsigned long long>(buffered, exchange->received);
    exchange->inBody = true;
    return result;
}

// --- TLS handshake time limit, and the deadline inside TLS reads -----------
// A peer sending its handshake a little at a time would hold the handshake
// for as long as it likes, each wait short; the handshake has a limit of its
// own. And one read of the runtime over TLS waits for a whole TLS record,
// however slowly its bytes come. So from the start of the handshake every
// read of the connection first looks at the deadlines, and past one fails,
// which ends the handshake or the read.

// The exchange whose TLS handshake runs on this thread. The TLS context is
// shared by the checks, so it cannot carry one check's exchange; a check
// names its own here before it connects, on the thread that connects.
thread_local Exchange *tlsExchange = nullptr;

long failReadsPastDeadline(BIO *bio, int oper, const char *, size_t, int, long, int ret, size_t *)
{
    if (oper != BIO_CB_READ)
        return ret;
    auto *exchange = reinterpret_cast<Exchange *>(BIO_get_callback_arg(bio));
    if (exchange == nullptr)
        return ret;
    const Clock::time_point now = Clock::now();
    if (now >= exchange->deadline)
        exchange->expired = TimeLimit::check;
    else if (exchange->inHandshake && now >= exchange->handshakeDeadline)
        exchange->expired = TimeLimit::handshake;
    else
        return ret;
    // A hard failure, not "try again": the flags may still say so from the
    // last read that found no data.
    BIO_clear_retry_flags(bio);
    errno = ETIMEDOUT;
    return -1;
}

void watchHandshake(const SSL *ssl, int where, int)
{
    Exchange *exchange = tlsExchange;
    BIO *rbio = SSL_get_rbio(ssl);
    if (exchange == nullptr || rbio == nullptr)
        return;
    if (where & SSL_CB_HANDSHAKE_START) {
        // The runtime names the address it was handed as the server; the
        // service is asked for by the URL's host. Nothing is written yet.
        SSL_set_tlsext_host_name(const_cast<SSL *>(ssl), exchange->serverName.data());
        exchange->handshakeStarted = true;
        exchange->inHandshake = true;
        exchange->handshakeDeadline = Clock::now() + kHandshakeLimit;
        BIO_set_callback_arg(rbio, reinterpret_cast<char *>(exchange));
        BIO_set_callback_ex(rbio, failReadsPastDeadline);
    } else if (where & SSL_CB_HANDSHAKE_DONE) {
        // The callback stays: the deadline of the exchange holds to its end.
        exchange->inHandshake = false;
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

// Digits alone, around them blanks at most; `overLimit` tells whether the
// number is larger than kReplyLengthLimit.
bool isPlainLength(const char *value, bool *overLimit)
{
    value += std::strspn(value, " \t");
    const size_t digits = std::strspn(value, "0123456789");
    unsigned long long length = 0;
    *overLimit = false;
    for (size_t i = 0; i < digits && !*overLimit; ++i) {
        length = length * 10 + static_cast<unsigned>(value[i] - '0');
        *overLimit = length > kReplyLengthLimit;
    }
    return digits > 0 && value[digits + std::strspn(value + digits, " \t")] == '\0';
}

// The runtime sizes the buffer for the body of an HTTP error reply by the
// Content-Length as sent, unchecked: "-29" reads as nearly 2^64 bytes, a
// large number is taken as it stands. Such a length ends the exchange before
// anything is allocated for it. The key is matched as the runtime matches it
// (soap_tag_cmp: any letter case, and a "-" of the name stands for any one
// character, so "Content]Length" is a length too).
//
// A plain number over the limit marks the reply as too large: the report
// names the limit, as for a body that turns out too large as it comes.
int parseHeaderWithinLimit(struct soap *soap, const char *key, const char *value)
{
    bool overLimit = false;
    if (key != nullptr && soap_tag_cmp(key, kContentLength) == 0 &&
        (value == nullptr || !isPlainLength(value, &overLimit) || overLimit)) {
        exchangeOf(soap)->tooLarge = overLimit;
        return soap->error = SOAP_LENGTH;
    }
    return exchangeOf(soap)->parseHeader(soap, key, value);
}

// When it closes a TLS connection the runtime would wait up to 5 s for the
// peer to close its side, a wait of its own that no deadline shortens. The
// exchange has failed or its reply is complete by then, and nothing the peer
// says after it counts: a shutdown that reports failure makes the runtime
// close at once instead.
int shutdownWithoutWait(struct soap *soap, SOAP_SOCKET sock, int how)
{
    exchangeOf(soap)->shutdownSocket(soap, sock, how);
    return SOAP_EOF;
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

// --- the TLS context, kept while its store and host stay -------------------
// Made as the runtime makes one for a client (its own options and
// certificate check), with the process's trust store, TLS 1.2 and 1.3, and
// the host the certificate must have been issued for. Making one costs more
// than the rest of a check's set-up; a context is kept and shared by every
// check of the same store and host, and made again only when the store
// (trustedCertificates) or the host changes. Each check still makes its own
// connection and TLS session, with a full handshake: the runtime's client
// context keeps no sessions, and each check has a gSOAP context of its own.

constexpr unsigned short kTlsFlags = SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION |
                                     SOAP_SSL_SKIP_HOST_CHECK | SOAP_SSL_NO_DEFAULT_CA_PATH |
                                     SOAP_TLSv1_2 | SOAP_TLSv1_3;

struct SslCtxDeleter {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct KeptContext {
    std::mutex mutex;
    // The store it holds (a reference of its own, so that a store read
    // later can never have the same address while this one is kept).
    X509StorePtr store;
    std::array<char, kHostNameSize> host{};
    SslCtxPtr ctx;
    // The runtime's TLS flags as its client set-up leaves them.
    unsigned short sslFlags = 0;
};

KeptContext &keptContext()
{
    // Never destroyed, as the kept store (trustStore.cpp).
    static KeptContext *kept = new KeptContext;
    return *kept;
}

// Makes the TLS context of `soap` (null until now) for `store` and `host`:
// the runtime's client set-up, whose options and certificate check it
// keeps, then the store (null: an empty one of its own) and the host. Returns 0, or -1 with the
// fault held in `soap`.
int makeContext(struct soap *soap, X509_STORE *store, const char *host)
{
    if (soap_ssl_client_context(soap, kTlsFlags, nullptr, nullptr, nullptr, nullptr, nullptr) !=
        SOAP_OK)
        return -1;
    if (store != nullptr)
        SSL_CTX_set1_cert_store(soap->ctx, store);  // the context takes a reference
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(soap->ctx);
    const int set = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                                      : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (set != 1) {
        soap_set_receiver_error(soap, kFaultTls, kFaultTlsHost, SOAP_SSL_ERROR);
        return -1;
    }
    SSL_CTX_set_info_callback(soap->ctx, watchHandshake);
    return 0;
}

// Gives `soap` (without a TLS context until now) the kept context for
// `store` and `host`, made now where none is kept for them. Returns 0, or -1
// with the fault held in `soap`.
int useContextFor(struct soap *soap, X509StorePtr store, const char *host)
{
    KeptContext &kept = keptContext();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.ctx && kept.store.get() == store.get() && std::strcmp(kept.host.data(), host) == 0) {
        if (SSL_CTX_up_ref(kept.ctx.get()) != 1) {
            soap_set_receiver_error(soap, kFaultTls, kFaultTrustStore, SOAP_SSL_ERROR);
            return -1;
        }
        // The runtime frees its context's TLS context with it (soap_done):
        // the reference is the gSOAP context's.
        soap->ctx = kept.ctx.get();
        soap->ssl_flags = kept.sslFlags;
        return 0;
    }
    const size_t hostLength = std::strlen(host);
    if (hostLength >= kept.host.size()) {
        soap_set_receiver_error(soap, kFaultTls, kFaultTlsHost, SOAP_SSL_ERROR);
        return -1;
    }
    if (makeContext(soap, store.get(), host) != 0)
        return -1;
    // Kept only once it is whole; a reference of its own beside the gSOAP
    // context's. Without one the check goes on with its context alone.
    if (SSL_CTX_up_ref(soap->ctx) == 1) {
        kept.ctx.reset(soap->ctx);
        kept.store = std::move(store);
        std::memcpy(kept.host.data(), host, hostLength + 1);
        kept.sslFlags = soap->ssl_flags;
    }
    return 0;
}

}  // namespace

int makeTlsClientContext(struct soap *soap, X509_STORE *store, const char *host)
{
    return makeContext(soap, store, host);
}

Exchange *watchHandshakesOf(Exchange *exchange)
{
    Exchange *const before = tlsExchange;
    tlsExchange = exchange;
    return before;
}

void prepareTlsContext(const char *endpoint)
{
    X509StorePtr store = trustedCertificates();
    if (!store)
        return;
    // The first time only: what a check runs for the first time costs a slow
    // CPU (and an emulator, which translates it) far more than later.
    static bool warmed = false;
    if (!warmed) {
        runCheckInMemory();
        verifySomeTrusted();
    }
    SoapContextPtr soap = newSoapContext();
    if (!soap)
        return;
    std::array<char, kHostNameSize> host{};
    if (endpoint != nullptr && isHttps(endpoint)) {
        soap_set_endpoint(soap.get(), endpoint);
        std::memcpy(host.data(), soap->host, std::min(host.size() - 1, std::strlen(soap->host)));
    } else {
        // The host of the last check.
        KeptContext &kept = keptContext();
        std::lock_guard<std::mutex> lock(kept.mutex);
        host = kept.host;
    }
    if (!warmed)
        lookUpAheadFromHostsFile(host[0] != '\0' ? host.data() : nullptr);
    warmed = true;
    if (host[0] != '\0')
        useContextFor(soap.get(), std::move(store), host.data());
}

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
    // The runtime connects to an address found by lookUpHost, not to the
    // name: its own host check would hold the certificate against that
    // address. OpenSSL checks it against the URL's host instead, during the
    // handshake, and more strictly than the runtime did ("*" and "localhos-"
    // matched localhost there).
    //
    // TLS 1.2 and 1.3 only: TLS 1.0 and 1.1 rest on MD5 and SHA-1. OpenSSL 3
    // refuses them at its default security level, but a library built or
    // configured otherwise would not, so the client says so itself.
    //
    // The trusted certificates are the process's store of the default
    // locations (trustStore.h), not a store read by the runtime for this
    // context alone, which would decode the whole CA bundle on every check;
    // the TLS context that holds them is kept too (useContextFor).
    if (!isHttps(endpoint))
        return soap_ssl_client_context(soap, kTlsFlags, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SOAP_OK
                   ? 0
                   : -1;
    X509StorePtr trusted = trustedCertificates();
    if (!trusted) {
        soap_set_receiver_error(soap, kFaultTls, kFaultTrustStore, SOAP_SSL_ERROR);
        return -1;
    }
    // The host as the runtime will read it from the URL when it connects.
    soap_set_endpoint(soap, endpoint);
    if (soap->host[0] == '\0')
        return 0;  // checkEndpoint refuses it before anything is sent
    const size_t hostLength = std::strlen(soap->host);
    if (hostLength >= exchange->serverName.size()) {
        soap_set_receiver_error(soap, kFaultTls, kFaultTlsHost, SOAP_SSL_ERROR);
        return -1;
    }
    if (useContextFor(soap, std::move(trusted), soap->host) != 0)
        return -1;
    std::memcpy(exchange->serverName.data(), soap->host, hostLength + 1);
    tlsExchange = exchange;
    return 0;
}

void setUpExchange(struct soap *soap, Exchange *exchange, std::chrono::milliseconds limit)
{
    soap->mode |= SOAP_C_UTFSTRING;
    soap->imode |= SOAP_C_UTFSTRING;
    soap->omode |= SOAP_C_UTFSTRING;
    // The reply is read as a plain tree: id and href attributes are no
    // references to the runtime, only attributes that nothing reads. A
    // GrantAccess reply is literal and needs none, and the runtime's
    // resolution of them is where replies went wrong: ids made to overlap
    // its own copy of them, or an OpenRelay that refers to an empty element
    // taken as an answer with an OpenRelay never written. An OpenRelay that
    // is only an href is now an empty OpenRelay, which is no boolean: the
    // reply is malformed and the check fails.
    soap->mode |= SOAP_XML_TREE;
    soap->imode |= SOAP_XML_TREE;
    soap->send_timeout = kIoTimeout;
    soap->recv_timeout = kIoTimeout;
    soap->connect_timeout = kConnectTimeout;
    soap->user = exchange;
    exchange->sendHeader = soap->fposthdr;
    soap->fposthdr = sendHeaderExceptAcceptEncoding;
    exchange->parseHeader = soap->fparsehdr;
    soap->fparsehdr = parseHeaderWithinLimit;
    exchange->shutdownSocket = soap->fshutdownsocket;
    soap->fshutdownsocket = shutdownWithoutWait;
    soap->feltbegin = readElement;
    exchange->open = soap->fopen;
    soap->fopen = openWithinDeadline;
    exchange->send = soap->fsend;
    soap->fsend = sendWithinDeadline;
    exchange->receive = soap->frecv;
    soap->frecv = receiveWithinDeadline;
    exchange->parse = soap->fparse;
    soap->fparse = parseWithinLimit;
    soap->recv_maxlength = kDecodedReplyLimit;
    exchange->shortDeadline = limit < kCheckLimit;
    exchange->deadline = Clock::now() + std::min(limit, kCheckLimit);
}

namespace {

// Past one of our limits, or past kDecodedReplyLimit by the runtime's own
// count, which ended its reading: a compressed body that inflated too far.
bool replyTooLarge(const struct soap *soap, const Exchange *exchange)
{
    return exchange->tooLarge || (soap->recv_maxlength > 0 && soap->count > soap->recv_maxlength);
}

bool isHttpStatus(int error)
{
    return error >= 100 && error < 600;
}

}  // namespace

void explainLimits(struct soap *soap, const Exchange *exchange)
{
    const bool tooLarge = replyTooLarge(soap, exchange);
    if (!tooLarge && exchange->expired == TimeLimit::none)
        return;
    // A SOAP 1.1 fault like every other failure of the check. A reply cut
    // off inside its HTTP header leaves the runtime with no SOAP version, and
    // the report would begin "Error 28 fault detected".
    soap->version = 1;
    if (tooLarge)
        soap_set_receiver_error(soap, kFaultReplySize, kFaultReplySizeDetail, SOAP_LENGTH);
    else if (exchange->expired == TimeLimit::lookup)
        soap_set_receiver_error(soap, kFaultTimeout, kFaultLookupTime, SOAP_TCP_ERROR);
    else if (exchange->expired == TimeLimit::handshake)
        soap_set_receiver_error(soap, kFaultTimeout, kFaultHandshakeTime, SOAP_TCP_ERROR);
    else if (exchange->expired == TimeLimit::check)
        soap_set_receiver_error(soap, kFaultTimeout, checkTimeText(exchange), SOAP_TCP_ERROR);
}

void describeFailure(struct soap *soap, const Exchange *exchange, GateAnswer *answer)
{
    answer->answered = false;
    answer->httpStatus = 0;
    const int error = soap->error;
    const char **faultString = soap_faultstring(soap);
    const bool saysTimeout = faultString != nullptr && *faultString != nullptr &&
                             std::strcmp(*faultString, kFaultTimeout) == 0;
    if (replyTooLarge(soap, exchange))
        answer->failure = GateFailure::replyTooLarge;
    else if (exchange->expired != TimeLimit::none)
        answer->failure = GateFailure::timeout;
    else if (exchange->lookupFailed)
        answer->failure = GateFailure::lookup;
    else if ((error == SOAP_TCP_ERROR || error == SOAP_SSL_ERROR) && saysTimeout)
        answer->failure = GateFailure::timeout;
    else if (error == SOAP_EOF && exchange->waitRanOut)
        answer->failure = GateFailure::timeout;
    else if (error == SOAP_SSL_ERROR)
        answer->failure = GateFailure::tls;
    else if (error == SOAP_TCP_ERROR || error == SOAP_EOF)
        answer->failure = GateFailure::connect;
    else if (error == SOAP_EOM)
        answer->failure = GateFailure::setup;
    else if (error == SOAP_FAULT || error == SOAP_CLI_FAULT || error == SOAP_SVR_FAULT)
        answer->failure = GateFailure::soapFault;
    else if (isHttpStatus(error)) {
        answer->failure = GateFailure::httpStatus;
        answer->httpStatus = error;
    } else
        answer->failure = GateFailure::malformedReply;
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

}  // namespace authorisation
