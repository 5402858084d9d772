// The access check over HTTPS: the certificates it accepts and refuses with
// the test CA installed as the default trust store, server name indication,
// the TLS versions it offers, and the bounds of its connection and handshake,
// including a service behind an address that drops every packet.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "gateTestSupport.h"
#include "gateTransport.h"

namespace {

using gateTest::CheckRun;
using gateTest::Simulator;

constexpr char kCard[] = "0A1B2C3D\n";
constexpr char kRequestLines[] = "devID:7, Passnumber:0A1B2C3D\n\n";

class AccessGateTlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(pki.ok()) << gateTest::readFile(dir.file("pki.out"));
        gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    }

    CheckRun check(const std::string &url)
    {
        std::string db = dir.file("reader.db");
        EXPECT_TRUE(gateTest::makeReaderDb(db, 7, url.c_str()));
        return gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
        });
    }

    // https://HOST:PORT/ws/AccessGate for a simulator's port.
    static std::string httpsUrl(const std::string &host, const Simulator &sim)
    {
        std::string port = sim.url().substr(sim.url().rfind(':') + 1);
        port = port.substr(0, port.find('/'));
        return "https://" + host + ":" + port + "/ws/AccessGate";
    }

    gateTest::TempDir dir;
    gateTest::Pki pki{dir};
};

struct CertCase {
    const char *name;
    const char *certHost;  // the host the certificate is made for
    const char *kind;
    const char *urlHost;  // the host the check connects to
    bool accepted;
    const char *reason;  // what the fault report says when refused
};

TEST_F(AccessGateTlsTest, AcceptsOnlyCertificatesIssuedByATrustedCaForTheHost)
{
    const CertCase cases[] = {
        {"trusted", "localhost", "trusted", "localhost", true, ""},
        {"CN only, no SAN at all", "localhost", "no-san", "localhost", true, ""},
        {"trusted, for an IP address", "127.0.0.1", "trusted", "127.0.0.1", true, ""},
        {"self-signed", "localhost", "self-signed", "localhost", false, "self-signed certificate"},
        {"untrusted CA", "localhost", "untrusted-ca", "localhost", false,
         "unable to get local issuer"},
        {"expired", "localhost", "expired", "localhost", false, "certificate has expired"},
        {"wrong host", "localhost", "wrong-host", "localhost", false, "hostname mismatch"},
        // Names gSOAP's own check lets through: "*" alone, "localhos-", and
        // the host only in the CN beside a SAN for another name.
        {"SAN * only", "localhost", "wildcard-only", "localhost", false, "hostname mismatch"},
        {"SAN localhos-", "localhost", "dash-match", "localhost", false, "hostname mismatch"},
        {"host in CN, SAN for another name", "localhost", "cn-only", "localhost", false,
         "hostname mismatch"},
        {"DNS name, connected by IP address", "localhost", "trusted", "127.0.0.1", false,
         "IP address mismatch"},
    };
    for (const CertCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.kind) + "-" + c.certHost;
        ASSERT_TRUE(pki.make(name, c.certHost, c.kind));
        Simulator sim(dir, pki.serveArgs(name));
        ASSERT_FALSE(sim.url().empty());
        CheckRun run = check(httpsUrl(c.urlHost, sim));
        std::vector<gateTest::LoggedRequest> got = sim.requests();
        if (c.accepted) {
            EXPECT_EQ(run.result, 0) << run.err;
            EXPECT_TRUE(run.answer.answered);
            ASSERT_EQ(got.size(), 1u);
            if (std::string(c.urlHost) == "localhost") {
                EXPECT_EQ(got[0].sni, "localhost");
            }
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_FALSE(run.answer.answered);
            EXPECT_EQ(run.out, kRequestLines);
            EXPECT_NE(run.err.find("SOAP 1.1 fault"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST_F(AccessGateTlsTest, VerifiesAgainstTheDefaultTrustStoreOnly)
{
    ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
    Simulator sim(dir, pki.serveArgs("localhost"));
    ASSERT_FALSE(sim.url().empty());
    const std::string url = httpsUrl("localhost", sim);
    EXPECT_EQ(check(url).result, 0);

    // The same service once the default store no longer holds the test CA.
    gateTest::writeFile(dir.file("empty.crt"), "");
    gateTest::installTrustStore(dir.file("empty.crt"), pki.emptyDir());
    CheckRun run = check(url);
    EXPECT_EQ(run.result, -1);
    EXPECT_NE(run.err.find("unable to get local issuer"), std::string::npos) << run.err;
}

TEST_F(AccessGateTlsTest, AcceptsAWildcardForOneLabelOnly)
{
    // The host names live only in this test: a private mount namespace puts
    // its own hosts file over /etc/hosts in a child process.
    ASSERT_TRUE(pki.make("wildcard", "svc.readerd.test", "wildcard"));  // *.readerd.test
    gateTest::writeFile(dir.file("hosts"),
                        "127.0.0.1 localhost svc.readerd.test a.svc.readerd.test\n");
    gateTest::writeFile(dir.file("nsswitch.conf"), "hosts: files\n");
    Simulator sim(dir, pki.serveArgs("wildcard"));
    ASSERT_FALSE(sim.url().empty());
    struct HostCase {
        const char *host;
        bool accepted;
    };
    // gSOAP's own check would let the wildcard stand for a.svc as well.
    for (const HostCase c :
         {HostCase{"svc.readerd.test", true}, HostCase{"a.svc.readerd.test", false}}) {
        SCOPED_TRACE(c.host);
        std::string db = dir.file("reader.db");
        ASSERT_TRUE(gateTest::makeReaderDb(db, 7, httpsUrl(c.host, sim).c_str()));
        gateTest::IsolatedRun run = gateTest::runIsolated(
            dir,
            [&] {
                return unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) ==
                           0 &&
                       mount(dir.file("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr,
                             MS_BIND, nullptr) == 0;
            },
            [&](authorisation::GateAnswer *answer) {
                return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
            });
        if (run.skipped)
            GTEST_SKIP() << "no private mount namespace here (needs root)";
        if (c.accepted) {
            EXPECT_EQ(run.check.result, 0) << run.check.err;
            ASSERT_EQ(sim.requests().size(), 1u);
            EXPECT_EQ(sim.requests()[0].sni, c.host);
        } else {
            EXPECT_EQ(run.check.result, -1);
            EXPECT_NE(run.check.err.find("hostname mismatch"), std::string::npos) << run.check.err;
        }
    }
    EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(AccessGateTlsTest, NamesTheHostWithoutTheDefaultPortOfTheScheme)
{
    // Ports 443 and 80 of a network namespace of this test's own.
    ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
    struct PortCase {
        const char *url;
        std::vector<std::string> serve;
        const char *listen;
    };
    const PortCase cases[] = {
        {"https://localhost/ws/AccessGate", pki.serveArgs("localhost"), "127.0.0.1:443"},
        {"http://localhost/ws/AccessGate", {}, "127.0.0.1:80"},
    };
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.url);
        std::string db = dir.file("reader.db");
        ASSERT_TRUE(gateTest::makeReaderDb(db, 7, c.url));
        const std::string logCopy = dir.file("isolated-sim.log");
        gateTest::IsolatedRun run = gateTest::runIsolated(
            dir, gateTest::loopbackOnlyNetwork, [&](authorisation::GateAnswer *answer) {
                Simulator sim(dir, c.serve, c.listen);
                int result = authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
                gateTest::writeFile(logCopy, sim.log());
                return result;
            });
        if (run.skipped)
            GTEST_SKIP() << "no private network namespace here (needs root and ip)";
        EXPECT_EQ(run.check.result, 0) << run.check.err;
        std::vector<gateTest::LoggedRequest> got =
            gateTest::parseSimulatorLog(gateTest::readFile(logCopy));
        ASSERT_EQ(got.size(), 1u);
        ASSERT_FALSE(got[0].headers.empty());
        EXPECT_EQ(got[0].headers[0], "Host: localhost");
    }
}

TEST_F(AccessGateTlsTest, OffersTlsVersionsOnly)
{
    authorisation::Exchange exchange;
    authorisation::SoapContextPtr context = authorisation::newSoapContext();
    ASSERT_TRUE(context);
    ASSERT_EQ(
        authorisation::setUpTlsClient(context.get(), "https://localhost/ws/AccessGate", &exchange),
        0);
    ASSERT_NE(context->ctx, nullptr);
    long lowest = SSL_CTX_get_min_proto_version(context->ctx);
    EXPECT_EQ(lowest, TLS1_2_VERSION)
        << "0 would admit every version the library has, SSL 3.0 included";
    EXPECT_TRUE(SSL_CTX_get_verify_mode(context->ctx) & SSL_VERIFY_PEER);
}

struct VersionCase {
    std::vector<std::string> serve;
    bool accepted;
};

TEST_F(AccessGateTlsTest, RefusesAServiceBelowTls12)
{
    ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
    const VersionCase cases[] = {
        {{"--tls-max", "1.1"}, false},
        {{"--tls-max", "1.0"}, false},
        {{"--tls-min", "1.2", "--tls-max", "1.2"}, true},
        {{"--tls-min", "1.3"}, true},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.serve[1]);
        std::vector<std::string> args = pki.serveArgs("localhost");
        args.insert(args.end(), c.serve.begin(), c.serve.end());
        Simulator sim(dir, args);
        ASSERT_FALSE(sim.url().empty());
        const std::string url = httpsUrl("localhost", sim);
        authorisation::Exchange exchange;
        authorisation::SoapContextPtr context = authorisation::newSoapContext();
        ASSERT_TRUE(context);
        struct soap *soap = context.get();
        ASSERT_EQ(authorisation::setUpTlsClient(soap, url.c_str(), &exchange), 0);
        // As a TLS library that still speaks TLS 1.0 and 1.1 at its own
        // security level (OpenSSL 1.1.1 did): the lowest version must be the
        // client's own choice, not left to the library.
        SSL_CTX_set_security_level(soap->ctx, 0);
        soap_set_namespaces(soap, namespaces);
        authorisation::setUpExchange(soap, &exchange);
        _ns1__GrantAccess request;
        request.Device.DeviceId = 7;
        request.Device.In = true_;
        request.Device.Passnumber = const_cast<char *>("0A1B2C3D&#xA;");
        _ns1__GrantAccessResponse reply;
        const int result =
            soap_call___ns1__GrantAccess(soap, url.c_str(), nullptr, &request, &reply);
        char fault[1024] = "";
        soap_sprint_fault(soap, fault, sizeof fault);
        if (c.accepted) {
            EXPECT_EQ(result, SOAP_OK) << fault;
            EXPECT_EQ(sim.requests().size(), 1u);
        } else {
            EXPECT_NE(result, SOAP_OK);
            EXPECT_NE(std::string(fault).find("protocol"), std::string::npos) << fault;
            EXPECT_TRUE(sim.requests().empty());
        }
    }
}

TEST_F(AccessGateTlsTest, UsesAnHttpUrlWithoutTls)
{
    // No trust store at all: a plain HTTP service is reached all the same.
    gateTest::installTrustStore(dir.file("missing.crt"), dir.file("missing"));
    Simulator sim(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(sim.url().empty());
    ASSERT_EQ(sim.url().rfind("http://", 0), 0u);
    CheckRun run = check(sim.url());
    EXPECT_EQ(run.result, 0) << run.err;
    ASSERT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(sim.requests()[0].sni, "-");
}

struct TlsWaitCase {
    const char *scenario;
    int result;
    double atLeast;
    double below;
    const char *fault;
};

TEST_F(AccessGateTlsTest, EachWaitOfATlsExchangeIsBounded)
{
    ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
    const TlsWaitCase cases[] = {
        // Accepts, never answers the handshake.
        {"tls-silent", -1, 0, 2.0, "Timeout"},
        // Handshake done, request read, no answer: about 0.5 s, with no wait
        // for the peer's close after the failure.
        {"silent", -1, 0.45, 2.0, "timed out"},
        // The handshake comes a byte at a time: each wait is short, the
        // handshake as a whole is cut at its limit.
        {"slow-handshake 0.05", -1, 1.9, 4.0, "TLS handshake not finished within its time limit"},
        // Small reads alone do not stop a handshake that is quick enough.
        {"slow-handshake 0", 0, 0, 4.0, ""},
    };
    for (const TlsWaitCase &c : cases) {
        SCOPED_TRACE(c.scenario);
        std::vector<std::string> args = pki.serveArgs("localhost");
        args.insert(args.end(), {"--scenario", c.scenario});
        Simulator sim(dir, args);
        ASSERT_FALSE(sim.url().empty());
        CheckRun run = check(httpsUrl("localhost", sim));
        EXPECT_EQ(run.result, c.result) << run.err;
        EXPECT_GE(run.seconds, c.atLeast);
        EXPECT_LT(run.seconds, c.below);
        EXPECT_NE(run.err.find(c.fault), std::string::npos) << run.err;
    }
}

struct DeadlineCase {
    const char *name;
    bool tls;
    const char *scenario;
    int result;
};

TEST_F(AccessGateTlsTest, TheWholeCheckEndsWithinItsDeadline)
{
    ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
    const DeadlineCase cases[] = {
        // A byte every 0.25 s: no wait comes near its 0.5 s, the reply as a
        // whole would take about two minutes.
        {"HTTP reply a byte at a time", false, "trickle 250", -1},
        // Over TLS the reply is one record, trickled: the TLS layer waits
        // for the whole record within one read of the runtime.
        {"TLS record a byte at a time", true, "trickle 250", -1},
        // Slow, but done well within the deadline.
        {"HTTP reply a byte a millisecond", false, "trickle 1", 0},
        // The reply complete, the connection held open with no TLS close:
        // the check is done, with no wait for the service's close.
        {"TLS reply, then no close", true, "no-close", 0},
    };
    for (const DeadlineCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args =
            c.tls ? pki.serveArgs("localhost") : std::vector<std::string>{};
        args.insert(args.end(), {"--scenario", c.scenario});
        Simulator sim(dir, args);
        ASSERT_FALSE(sim.url().empty());
        CheckRun run = check(c.tls ? httpsUrl("localhost", sim) : sim.url());
        EXPECT_EQ(run.result, c.result) << run.err;
        if (c.result == 0) {
            EXPECT_LT(run.seconds, 2.0);
            continue;
        }
        EXPECT_LT(run.seconds, 5.0 + 2.0);
        EXPECT_GE(run.seconds, 4.5);
        EXPECT_EQ(run.out, kRequestLines);
        EXPECT_FALSE(run.answer.answered);
        EXPECT_EQ(run.err, "SOAP 1.1 fault SOAP-ENV:Server [no subcode]\n\"Timeout\"\n"
                           "Detail: the access check did not finish within 5 s\n");
    }
}

struct BrokenPipeCase {
    const char *name;
    void (*guard)();
    int signal;  // that ends the process, or 0
};

TEST_F(AccessGateTlsTest, AServiceThatClosesAfterTheHandshakeFailsTheCheckNotTheProcess)
{
    // The request goes to a connection the service has closed, which answers
    // with a reset; the TLS close written after it meets a broken pipe.
    ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
    std::vector<std::string> args = pki.serveArgs("localhost");
    args.insert(args.end(), {"--scenario", "close-after-handshake"});
    Simulator sim(dir, args);
    ASSERT_FALSE(sim.url().empty());
    const std::string db = dir.file("reader.db");
    ASSERT_TRUE(gateTest::makeReaderDb(db, 7, httpsUrl("localhost", sim).c_str()));
    const BrokenPipeCase cases[] = {
        {"SIGPIPE at its default", nullptr, SIGPIPE},
        // What the daemon's start-up does.
        {"SIGPIPE ignored as at the daemon's start", base::ignoreBrokenPipes, 0},
    };
    for (const BrokenPipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        gateTest::IsolatedRun run = gateTest::runIsolated(
            dir,
            [&] {
                signal(SIGPIPE, SIG_DFL);
                if (c.guard != nullptr)
                    c.guard();
                return true;
            },
            [&](authorisation::GateAnswer *answer) {
                return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
            });
        EXPECT_EQ(run.signal, c.signal);
        if (c.signal != 0)
            continue;
        EXPECT_EQ(run.check.result, -1);
        EXPECT_EQ(run.check.out, kRequestLines);
        EXPECT_NE(run.check.err.find("SOAP 1.1 fault"), std::string::npos) << run.check.err;
        EXPECT_FALSE(run.check.answer.answered);
    }
}

TEST_F(AccessGateTlsTest, AnAddressThatDropsEveryPacketFailsWithinTheConnectionBound)
{
    // 192.0.2.2 (TEST-NET-1) black-holed in a network namespace of this
    // test's own.
    std::string db = dir.file("reader.db");
    for (const char *url :
         {"https://192.0.2.2/ws/AccessGate", "http://192.0.2.2:8080/ws/AccessGate"}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(gateTest::makeReaderDb(db, 7, url));
        gateTest::IsolatedRun run = gateTest::runIsolated(
            dir, gateTest::blackHoledNetwork, [&](authorisation::GateAnswer *answer) {
                return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
            });
        if (run.skipped)
            GTEST_SKIP() << "no private network namespace here (needs root and ip)";
        EXPECT_EQ(run.check.result, -1);
        EXPECT_GE(run.check.seconds, 1.5);
        EXPECT_LT(run.check.seconds, 4.0);
        EXPECT_EQ(run.check.out, kRequestLines);
        EXPECT_NE(run.check.err.find("SOAP 1.1 fault"), std::string::npos) << run.check.err;
        EXPECT_FALSE(run.check.answer.answered);
    }
}

}  // namespace
