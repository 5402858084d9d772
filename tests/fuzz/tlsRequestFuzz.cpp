// Fuzz target: what a client sends to the TLS listener. The first byte
// picks one of two roads:
//  - even: the rest is the client's raw bytes from its first one, before any
//    handshake (a ClientHello and what may follow, then the client's end
//    shut): the listener's handshake must refuse it (no input can show a
//    certificate the test CA signed), in bounded time, without a fault;
//  - odd: a client with a certificate of the test CA completes the handshake
//    and then sends the rest as application data, in one burst, and closes
//    the session. The listener frames it over TLS as on TCP 8001 (requests
//    of 1024 bytes and the rest) and runs each through the command parser,
//    with a stand-in for the reader service loop: one reply per request
//    must come back through the session.
// Certificates and both contexts are made once, in the process's scratch
// folder.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzzSupport.h"
#include "managementFuzzSupport.h"
#include "tcpserverInternal.h"
#include "testPki.h"
#include "tlsServer.h"

namespace {

// Eight requests at most over TLS: more could not show anything new.
constexpr size_t kMaxInput = 1 + 8 * management::kRequestMax;
constexpr std::chrono::milliseconds kBound{2000};

void noRestart() {}

struct Harness {
    Harness()
    {
        using Use = testSupport::TestPki::Use;
        testSupport::TestPki pki(fuzzSupport::scratch().file(""));
        FUZZ_CHECK(pki.makeCa("site-ca", "site CA") &&
                   pki.issue("reader", "reader-7", Use::server, "site-ca") &&
                   pki.issue("anna", "installer-anna", Use::client, "site-ca"));
        server = management::makeServerContext(pki.crt("reader").c_str(), pki.key("reader").c_str(),
                                               pki.crt("site-ca").c_str());
        client.reset(SSL_CTX_new(TLS_client_method()));
        FUZZ_CHECK(server && client &&
                   SSL_CTX_use_certificate_file(client.get(), pki.crt("anna").c_str(),
                                                SSL_FILETYPE_PEM) == 1 &&
                   SSL_CTX_use_PrivateKey_file(client.get(), pki.key("anna").c_str(),
                                               SSL_FILETYPE_PEM) == 1);
    }
    fuzzSupport::SettingsFiles settings;
    fuzzSupport::PromptReaderLoop loop;
    management::SslContextPtr server;
    management::SslContextPtr client;
};

// Counts the replies in what came back: each starts its "response" line so.
size_t repliesIn(const std::string &got)
{
    size_t count = 0;
    for (size_t at = got.find("{\n\t\"response\":\t"); at != std::string::npos;
         at = got.find("{\n\t\"response\":\t", at + 1))
        ++count;
    return count;
}

// The client of the odd road on its own thread: handshake, the data, a
// close_notify, then every byte the listener sends until it closes.
void sendAsClient(SSL_CTX *context, int fd, const uint8_t *data, size_t size, std::string *got)
{
    const management::SslPtr ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
        if (size == 0 || SSL_write(ssl.get(), data, static_cast<int>(size)) > 0) {
            (void)SSL_shutdown(ssl.get());
            char buf[4096];
            int n;
            while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
                got->append(buf, static_cast<size_t>(n));
        }
    }
    ERR_clear_error();
    shutdown(fd, SHUT_RDWR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    static Harness harness;
    if (size == 0 || size > kMaxInput)
        return 0;
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const base::ScopedFd listener(pair[0]);
    const base::ScopedFd peer(pair[1]);
    const uint8_t *rest = data + 1;
    const size_t restSize = size - 1;
    char subject[management::kClientSubjectMax + 1];
    management::SslPtr session;
    if ((data[0] & 1) == 0) {
        FUZZ_CHECK(restSize == 0 || send(peer.get(), rest, restSize, MSG_NOSIGNAL) ==
                                        static_cast<ssize_t>(restSize));
        shutdown(peer.get(), SHUT_WR);
        const auto start = std::chrono::steady_clock::now();
        FUZZ_CHECK(management::acceptTls(harness.server.get(), listener.get(), "fuzz", kBound,
                                         &session, subject, sizeof subject) != 0);
        FUZZ_CHECK(std::chrono::steady_clock::now() - start < kBound * 2);
        return 0;
    }
    FUZZ_CHECK(harness.settings.restore());
    std::string got;
    std::thread client(sendAsClient, harness.client.get(), peer.get(), rest, restSize, &got);
    if (management::acceptTls(harness.server.get(), listener.get(), "fuzz", kBound, &session,
                              subject, sizeof subject) == 0) {
        harness.loop.serve(true);
        management::serveClient(
            management::tlsStream(session.get(), listener.get()), harness.settings.files(),
            management::ClientAudit{.server = "tls", .client = subject}, noRestart, kBound);
        harness.loop.serve(false);
        management::closeTls(session.get());
    }
    shutdown(listener.get(), SHUT_RDWR);
    client.join();
    FUZZ_CHECK(session != nullptr);
    FUZZ_CHECK(repliesIn(got) ==
               (restSize + management::kRequestMax - 1) / management::kRequestMax);
    return 0;
}
