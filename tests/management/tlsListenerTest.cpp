// The TLS listener against a real OpenSSL client over loopback, with
// certificates of a test CA: who is refused (no certificate, another CA's,
// expired, not yet valid, one not for clients, TLS 1.1), that a client the
// CA vouches for gets the very replies of the plain port with the same
// framing, that a silent client cannot hold the listener, that every
// command is audited with the certificate's subject, and which files keep
// TLS closed.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "managementTestSupport.h"
#include "storage/events.h"
#include "tcpserverInternal.h"
#include "testPki.h"
#include "tlsServer.h"

using namespace managementTest;
using testSupport::TestPki;

namespace {

constexpr const char *kGetUrl = R"({"Command":"CMD_GetUrlAddr"})";

// What a client is and does.
struct Client {
    const char *cert = nullptr;  // its certificate and key (a TestPki name), or none
    int maxVersion = 0;          // the newest TLS it offers; 0: any
    bool silent = false;         // connects and sends nothing at all
    // Sends its requests and ends the session (close_notify) at once, but
    // keeps its socket open, and reads until the listener closes.
    bool endsSessionOnly = false;
    // Takes its side of the handshake as done (a TLS 1.3 client's is, before
    // the listener has judged its certificate), lets the listener act on
    // what it has sent, then sends its request and reads, as readerctl
    // does: "[alert]" when what it read was the listener's alert, "[no
    // alert]" otherwise, or that the request could not be sent.
    bool readsVerdictLate = false;
};

class TlsListenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        using Use = TestPki::Use;
        ASSERT_TRUE(pki.makeCa("site-ca", "site CA"));
        ASSERT_TRUE(pki.makeCa("other-ca", "other CA"));
        ASSERT_TRUE(pki.issue("reader", "reader-7", Use::server, "site-ca"));
        ASSERT_TRUE(pki.issue("anna", "installer-anna", Use::client, "site-ca"));
        ASSERT_TRUE(pki.issue("stranger", "installer-anna", Use::client, "other-ca"));
        ASSERT_TRUE(
            pki.issue("expired", "installer-old", Use::client, "site-ca", -90 * 86400, -86400));
        ASSERT_TRUE(pki.issue("early", "installer-new", Use::client, "site-ca", 86400, 90 * 86400));
        ASSERT_TRUE(pki.issue("server-only", "reader-8", Use::serverOnly, "site-ca"));
        context = management::makeServerContext(
            pki.crt("reader").c_str(), pki.key("reader").c_str(), pki.crt("site-ca").c_str());
        ASSERT_TRUE(context);
        listener.reset(management::openTlsListener(0));
        ASSERT_TRUE(listener.valid());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&local), &length), 0);
        port = ntohs(local.sin_port);
    }

    // Connects as `client`, sends each request (waiting for its reply, or
    // for the session to end) and gives what came back, all replies in a row.
    std::string talk(const Client &client, const std::vector<std::string> &requests)
    {
        ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return "connect failed";
        const timeval wait{3, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (client.silent) {
            char byte;
            return recv(fd.get(), &byte, 1, 0) == 0 ? "closed" : "still open";
        }
        management::SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(ctx.get(), pki.crt("site-ca").c_str(), nullptr);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (client.maxVersion != 0) {
            // TLS 1.1 needs OpenSSL's lowest security level on this side.
            SSL_CTX_set_security_level(ctx.get(), 0);
            SSL_CTX_set_min_proto_version(ctx.get(), 0);
            SSL_CTX_set_max_proto_version(ctx.get(), client.maxVersion);
        }
        if (client.cert != nullptr) {
            EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), pki.crt(client.cert).c_str(),
                                                   SSL_FILETYPE_PEM),
                      1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki.key(client.cert).c_str(),
                                                  SSL_FILETYPE_PEM),
                      1);
        }
        management::SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        std::string got;
        if (SSL_connect(ssl.get()) != 1) {
            ERR_clear_error();
            return got;
        }
        if (client.readsVerdictLate) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const std::string &request : requests) {
                if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
                    ERR_clear_error();
                    return "[reset before the alert was read]";
                }
            }
            char reply[4096];
            const bool alert = SSL_read(ssl.get(), reply, sizeof reply) <= 0 &&
                               ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
                               ERR_GET_REASON(ERR_peek_error()) >= SSL_AD_REASON_OFFSET;
            ERR_clear_error();
            return alert ? "[alert]" : "[no alert]";
        }
        if (client.endsSessionOnly) {
            // The request and the close_notify in one go, then the reply.
            for (const std::string &request : requests)
                SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
            (void)SSL_shutdown(ssl.get());
            const auto start = std::chrono::steady_clock::now();
            char reply[4096];
            int n;
            while ((n = SSL_read(ssl.get(), reply, sizeof reply)) > 0)
                got.append(reply, static_cast<size_t>(n));
            got += std::chrono::steady_clock::now() - start < std::chrono::seconds(1)
                       ? "[closed at once]"
                       : "[closed late]";
            ERR_clear_error();
            return got;
        }
        for (const std::string &request : requests) {
            if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
                break;
            char reply[4096];
            const int n = SSL_read(ssl.get(), reply, sizeof reply);
            if (n <= 0)
                break;
            got.append(reply, static_cast<size_t>(n));
        }
        ERR_clear_error();
        return got;
    }

    // Serves `turns` connections while `clients` talk in turn; what each got
    // back goes to `replies`, what the server logged is returned.
    std::string serve(const std::vector<std::pair<Client, std::vector<std::string>>> &clients,
                      std::vector<std::string> *replies,
                      std::chrono::milliseconds handshakeBound = management::kHandshakeBound)
    {
        return captureOutput(
            1,
            [&] {
                std::thread server([&] {
                    for (size_t i = 0; i < clients.size(); ++i)
                        management::serveNextTlsClient(listener.get(), context.get(),
                                                       device.files(), noRestart,
                                                       management::kRequestBound, handshakeBound);
                });
                for (const auto &[client, requests] : clients)
                    replies->push_back(talk(client, requests));
                server.join();
            },
            device.scratch("log"));
    }

    static void noRestart() {}

    DeviceFiles device;
    testSupport::TempDir dir;
    TestPki pki{dir.path()};
    management::SslContextPtr context;
    ScopedFd listener;
    uint16_t port = 0;
};

std::string plainReply(const std::string &request, const DeviceFiles &device)
{
    management::CommandReply reply;
    const int code = management::parse_data(request.c_str(), &reply, device.files());
    const management::JsonText text = management::replyText(code, std::move(reply));
    return text ? text.get() : "";
}

struct RefusedCase {
    const char *name;
    Client client;
    const char *why;  // in the line "TLS client 127.0.0.1 refused: ..."
};

TEST_F(TlsListenerTest, ServesNoRequestToAClientTheClientCaDoesNotVouchFor)
{
    const RefusedCase cases[] = {
        {"no certificate", {}, "peer did not return a certificate"},
        {"another CA's", {.cert = "stranger"}, "unable to get local issuer certificate"},
        {"expired", {.cert = "expired"}, "certificate has expired"},
        {"not yet valid", {.cert = "early"}, "certificate is not yet valid"},
        {"not for clients", {.cert = "server-only"}, "unsuitable certificate purpose"},
        {"over TLS 1.1", {.cert = "anna", .maxVersion = TLS1_1_VERSION}, "unsupported protocol"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> replies;
        const std::string log = serve({{c.client, {kGetUrl}}}, &replies);
        EXPECT_EQ(replies.at(0), "");
        EXPECT_NE(log.find("TLS client 127.0.0.1 refused: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_EQ(log.find("CMD_GetUrlAddr"), std::string::npos) << log;
    }
}

// A TLS 1.3 client's last handshake records, and its request, come after
// the certificate that the listener refuses: closed unread, they would make
// a reset that fails the client's request before it reads the alert. The
// alert must reach it, so that it can say why it was refused.
TEST_F(TlsListenerTest, TheRefusalsAlertReachesAClientThatSentItsRequestAlready)
{
    for (const char *cert : {"stranger", "expired", "early"}) {
        SCOPED_TRACE(cert);
        std::vector<std::string> replies;
        const std::string log =
            serve({{{.cert = cert, .readsVerdictLate = true}, {kGetUrl}}}, &replies);
        EXPECT_EQ(replies.at(0), "[alert]") << log;
        EXPECT_EQ(log.find("CMD_GetUrlAddr"), std::string::npos) << log;
    }
}

TEST_F(TlsListenerTest, GivesAClientOfTheCaTheRepliesOfThePlainPortWithItsFraming)
{
    // A burst of 1500 bytes is two requests, as on TCP 8001: 1024 bytes,
    // then the rest.
    const std::string burst(1500, 'x');
    std::vector<std::string> replies;
    const std::string log =
        serve({{{.cert = "anna"}, {kGetUrl, R"({"Command":"CMD_GetNetConf"})", burst}}}, &replies);
    const std::string zero = plainReply("", device);
    EXPECT_EQ(replies.at(0), plainReply(kGetUrl, device) +
                                 plainReply(R"({"Command":"CMD_GetNetConf"})", device) + zero);
    EXPECT_NE(log.find("TLS client 127.0.0.1 connected: /CN=installer-anna\n"), std::string::npos)
        << log;
    // The rest of the burst came as a request of its own.
    EXPECT_NE(log.find("\n" + std::string(476, 'x') + "\n"), std::string::npos) << log;
}

TEST_F(TlsListenerTest, DropsASilentClientAtTheHandshakesEndAndServesTheNext)
{
    std::vector<std::string> replies;
    const auto start = std::chrono::steady_clock::now();
    // The bound holds for the next client's handshake too, which under the
    // board's emulator takes a few hundred milliseconds of its own.
    const std::string log = serve({{{.silent = true}, {}}, {{.cert = "anna"}, {kGetUrl}}}, &replies,
                                  std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(replies.at(0), "closed");
    EXPECT_EQ(replies.at(1), plainReply(kGetUrl, device));
    EXPECT_NE(log.find("TLS client 127.0.0.1 dropped: no handshake within 1.5 s\n"),
              std::string::npos)
        << log;
}

// A client that has ended its session is done with, whether or not it
// closes its socket: the listener does not wait for the request bound.
TEST_F(TlsListenerTest, LetsAClientGoOnceItEndsTheSession)
{
    std::vector<std::string> replies;
    serve({{{.cert = "anna", .endsSessionOnly = true}, {kGetUrl}}}, &replies);
    EXPECT_EQ(replies.at(0), plainReply(kGetUrl, device) + "[closed at once]");
}

TEST_F(TlsListenerTest, AuditsEveryCommandWithThePeerAndTheCertificatesSubject)
{
    const std::string events = device.scratch("events.db");
    const std::string readerDb = device.readerDb();
    ASSERT_EQ(storage::startEventLog({.path = events.c_str(), .readerDb = readerDb.c_str()}), 0);
    FakeReaderLoop loop;
    std::vector<std::string> replies;
    serve({{{.cert = "anna"},
            {kGetUrl, R"({"Command":"CMD_CtrBuzzer"})", R"({"Command":"CMD_NoSuch"})"}}},
          &replies);
    ASSERT_EQ(storage::flushEventLog(5000), 0);
    storage::Event got[8];
    int count = 0;
    ASSERT_EQ(storage::readEventsAfter(events.c_str(), 0, got, 8, &count), 0);
    std::vector<std::string> audited;
    for (int i = 0; i < count; ++i) {
        if (got[i].kind != storage::EventKind::management)
            continue;
        EXPECT_STREQ(got[i].source, "127.0.0.1");
        EXPECT_STREQ(got[i].client, "/CN=installer-anna");
        audited.push_back(got[i].subject);
    }
    // The query too, which plain TCP does not audit; no command, no event.
    EXPECT_EQ(audited, (std::vector<std::string>{"CMD_GetUrlAddr", "CMD_CtrBuzzer"}));
}

struct ContextCase {
    const char *name;
    void (*spoil)(const TestPki &pki);
    std::string (*keyFile)(const TestPki &pki);
    std::string (*clientCa)(const TestPki &pki);
    const char *line;
};

TEST_F(TlsListenerTest, KeepsTlsClosedWithALineWhenItsFilesCannotBeUsed)
{
    const auto readerKey = [](const TestPki &p) { return p.key("reader"); };
    const auto siteCa = [](const TestPki &p) { return p.crt("site-ca"); };
    const auto nothing = [](const TestPki &) {};
    const ContextCase cases[] = {
        {"key readable by others", [](const TestPki &p) { chmod(p.key("reader").c_str(), 0644); },
         readerKey, siteCa, "is open to group or others (mode 0644"},
        {"key readable by the group",
         [](const TestPki &p) { chmod(p.key("reader").c_str(), 0640); }, readerKey, siteCa,
         "is open to group or others (mode 0640"},
        {"no key", nothing, [](const TestPki &p) { return p.key("missing"); }, siteCa,
         "cannot be used: No such file or directory"},
        {"another certificate's key", nothing, [](const TestPki &p) { return p.key("anna"); },
         siteCa, "refused"},
        {"no client CA", nothing, readerKey, [](const TestPki &p) { return p.crt("missing"); },
         "refused"},
    };
    for (const ContextCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(pki);
        const std::string key = c.keyFile(pki);
        const std::string ca = c.clientCa(pki);
        bool made = true;
        const std::string log = captureOutput(1, [&] {
            made = static_cast<bool>(
                management::makeServerContext(pki.crt("reader").c_str(), key.c_str(), ca.c_str()));
        });
        EXPECT_FALSE(made);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("TLS stays closed\n"), std::string::npos) << log;
        chmod(pki.key("reader").c_str(), 0600);
    }
}

}  // namespace
