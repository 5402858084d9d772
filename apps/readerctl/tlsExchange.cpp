// One request over the reader's TLS listener: the same request and reply
// as on the plain port, inside TLS 1.2 or later with our client
// certificate, and the reader's own certificate checked against the site CA
// and the address (or name) we meant to reach.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "opensslOwners.h"
#include "readerctl.h"
#include "socketParts.h"

namespace readerctl {

namespace {

// More than any reply of the protocol (a page of events is some tens of
// KiB); a peer that sends more is no reader.
constexpr size_t kTlsReplyMax = 4 * 1024 * 1024;

// Our key must be ours alone, as the reader's must be its own.
int checkKeyFile(const std::string &key, std::string *error)
{
    struct stat info {};
    if (::stat(key.c_str(), &info) != 0) {
        *error = "--key " + key + ": " + std::strerror(errno);
        return -1;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = "--key " + key + " may be read by group or others; chmod 600 it";
        return -1;
    }
    return 0;
}

SslCtxPtr clientContext(const TlsOptions &tls, std::string *error)
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        *error = "TLS: " + opensslReason("no context");
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        *error = "TLS: " + opensslReason("TLS 1.2 refused");
        return nullptr;
    }
    // Only the site CA: a certificate any public CA issued is no reader's.
    if (SSL_CTX_load_verify_locations(ctx.get(), tls.ca.c_str(), nullptr) != 1) {
        *error =
            "--ca " + tls.ca + ": no CA certificate read (" + opensslReason("unreadable") + ")";
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert.c_str()) != 1) {
        *error =
            "--cert " + tls.cert + ": no certificate read (" + opensslReason("unreadable") + ")";
        return nullptr;
    }
    // A key that is read but not the certificate's is refused here already.
    const bool keyTaken =
        SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!keyTaken && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
        *error = "--key " + tls.key + ": no key read (" + opensslReason("unreadable") + ")";
        return nullptr;
    }
    if (!keyTaken || SSL_CTX_check_private_key(ctx.get()) != 1) {
        *error = "--key " + tls.key + " is not the key of --cert " + tls.cert;
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Runs `step` (a TLS operation on the non-blocking socket) until it
// succeeds, fails or the deadline passes. Returns its result, or 0 with
// `*timedOut` set.
template <typename Step>
int untilDone(SSL *ssl, int fd, Clock::time_point deadline, Step step, bool *timedOut)
{
    *timedOut = false;
    for (;;) {
        const int result = step();
        if (result > 0)
            return result;
        const int why = SSL_get_error(ssl, result);
        short events = 0;
        if (why == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (why == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return result;
        if (waitFor(fd, events, msLeft(deadline)) <= 0) {
            *timedOut = true;
            return 0;
        }
    }
}

// Why a handshake or a read failed: the reader's certificate refused by
// us, our certificate refused by the reader (an alert), or the connection.
std::string tlsFailure(SSL *ssl, const std::string &host, const TlsOptions &tls)
{
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        std::string line = "the reader's certificate is refused: ";
        line += X509_verify_cert_error_string(verified);
        if (verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
            line += " (it is not made out to " + host + "; --name NAME checks a name instead)";
        else if (verified == X509_V_ERR_HOSTNAME_MISMATCH)
            line += " (it is not made out to " + tls.name + ")";
        else if (verified == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                 verified == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                 verified == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
            line += " (it is not from the CA of --ca " + tls.ca + ")";
        return line;
    }
    const unsigned long code = ERR_peek_error();
    if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET)
        return "the reader refused the TLS session (" + opensslReason("alert") +
               "): is --cert from the CA its client_ca names, and valid?";
    if (code == 0)
        return "TLS: the reader closed the connection";
    return "TLS: " + opensslReason("failed");
}

}  // namespace

std::string opensslReason(const char *otherwise)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return otherwise;
    const char *text = ERR_reason_error_string(code);
    return text != nullptr ? text : otherwise;
}

int tlsExchange(const std::string &host, uint16_t port, const TlsOptions &tls,
                const std::string &request, double timeoutSeconds, std::string *reply,
                std::string *error)
{
    const Clock::time_point deadline = after(timeoutSeconds);
    sockaddr_in peer;
    if (!readerAt(host, port, &peer, error))
        return kExitUsage;
    ERR_clear_error();
    if (checkKeyFile(tls.key, error) != 0)
        return kExitUsage;
    const SslCtxPtr ctx = clientContext(tls, error);
    if (!ctx)
        return kExitUsage;
    const std::string where = host + ":" + std::to_string(port);
    const base::ScopedFd fd = connectTo(peer, deadline, error);
    if (!fd.valid()) {
        *error = where + ": " + *error;
        return kExitUnreachable;
    }
    // The request follows the handshake's last flight before the reader has
    // acknowledged it: with Nagle's algorithm it would wait for that ACK,
    // which the reader delays (some 40 ms), on every request.
    const int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        *error = where + ": " + reason("setsockopt TCP_NODELAY");
        return kExitUnreachable;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = where + ": " + reason("fcntl");
        return kExitUnreachable;
    }
    const SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
        *error = where + ": TLS: " + opensslReason("no session");
        return kExitUnreachable;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl.get());
    const int named =
        tls.name.empty()
            ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
            : (SSL_set_tlsext_host_name(ssl.get(), tls.name.c_str()) == 1 &&
               X509_VERIFY_PARAM_set1_host(param, tls.name.c_str(), tls.name.size()) == 1);
    if (named != 1) {
        *error = where + ": TLS: " + opensslReason("the name to check was refused");
        return kExitUsage;
    }
    bool timedOut = false;
    if (untilDone(
            ssl.get(), fd.get(), deadline, [&] { return SSL_connect(ssl.get()); }, &timedOut) !=
        1) {
        *error = where + ": " +
                 (timedOut ? std::string("TLS: no handshake in time")
                           : tlsFailure(ssl.get(), host, tls));
        return kExitUnreachable;
    }
    // SSL_write sends the whole request or fails: partial writes are off.
    if (untilDone(
            ssl.get(), fd.get(), deadline,
            [&] { return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())); },
            &timedOut) <= 0) {
        *error = where + ": " +
                 (timedOut ? std::string("TLS: the request could not be sent in time")
                           : tlsFailure(ssl.get(), host, tls));
        return kExitUnreachable;
    }
    reply->clear();
    std::array<char, 4096> buffer;
    std::string failure;
    for (;;) {
        // The reply's end is the same silence as on the plain port.
        const Clock::time_point until =
            reply->empty()
                ? deadline
                : std::min(deadline, Clock::now() + std::chrono::milliseconds(kReplySilenceMs));
        const int n = untilDone(
            ssl.get(), fd.get(), until,
            [&] { return SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size())); },
            &timedOut);
        if (n <= 0) {
            const int why = timedOut ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), n);
            if (why != SSL_ERROR_NONE && why != SSL_ERROR_ZERO_RETURN)
                failure = tlsFailure(ssl.get(), host, tls);
            break;
        }
        reply->append(buffer.data(), static_cast<size_t>(n));
        if (reply->size() > kTlsReplyMax) {
            *error = where + ": a reply of more than " + std::to_string(kTlsReplyMax) + " bytes";
            return kExitMalformed;
        }
    }
    // A polite close; the reply is complete whether or not it gets through.
    (void)SSL_shutdown(ssl.get());
    ERR_clear_error();
    if (reply->empty()) {
        *error = where + ": " + (failure.empty() ? std::string("no reply") : failure);
        return kExitUnreachable;
    }
    return kExitOk;
}

int exchangeFor(const Invocation &call, const std::string &request, std::string *reply,
                std::string *error)
{
    if (call.tls.on)
        return tlsExchange(call.host, call.port, call.tls, request, call.timeoutSeconds, reply,
                           error);
    return exchange(call.host, call.port, request, call.timeoutSeconds, reply, error);
}

}  // namespace readerctl
