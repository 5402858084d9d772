// The kind of failure a check gives when it gets no answer, for real
// failures of a real service: the TLS access service simulator with the test
// CA, a closed port, a name that cannot be looked up, and unusable URLs. The
// kind agrees with the fault report, and is sharper where the report is not:
// the runtime words a service that hangs up and one that stays silent alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "gateTestSupport.h"

// The kind by name in a failing expectation.
void PrintTo(authorisation::GateFailure failure, std::ostream *os)
{
    constexpr const char *kNames[] = {"none",      "setup",         "url",           "lookup",
                                      "connect",   "timeout",       "tls",           "httpStatus",
                                      "soapFault", "replyTooLarge", "malformedReply"};
    *os << kNames[static_cast<int>(failure)];
}

namespace {

using gateTest::CheckRun;
using gateTest::Simulator;

constexpr char kCard[] = "0A1B2C3D\n";

// A loopback port that nothing listens on: bound, then closed again.
int closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

class AccessGateFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(pki.ok()) << gateTest::readFile(dir.file("pki.out"));
        ASSERT_TRUE(pki.make("service", "localhost", "trusted"));
        ASSERT_TRUE(pki.make("stranger", "localhost", "self-signed"));
        gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    }

    CheckRun check(const std::string &url)
    {
        const std::string db = dir.file("reader.db");
        EXPECT_TRUE(gateTest::makeReaderDb(db, 7, url.c_str()));
        return gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
        });
    }

    // https://localhost:PORT/ws/AccessGate for a simulator's port.
    static std::string httpsUrl(const Simulator &sim)
    {
        std::string port = sim.url().substr(sim.url().rfind(':') + 1);
        port = port.substr(0, port.find('/'));
        return "https://localhost:" + port + "/ws/AccessGate";
    }

    gateTest::TempDir dir;
    gateTest::Pki pki{dir};
};

struct FailureCase {
    const char *name;
    const char *certificate;  // the simulator's, or null for no simulator
    const char *scenario;
    authorisation::GateFailure failure;
    int httpStatus;
    const char *report;  // what the fault report says
};

TEST_F(AccessGateFailureTest, EachFailureOfTheServiceIsNamedAsTheReportNamesIt)
{
    const FailureCase cases[] = {
        {"connection refused", nullptr, "", authorisation::GateFailure::connect, 0,
         "Connection refused"},
        {"silent service", "service", "silent", authorisation::GateFailure::timeout, 0,
         "timed out"},
        {"service that hangs up", "service", "hangup", authorisation::GateFailure::connect, 0,
         "End of file"},
        {"SOAP 1.1 fault", "service", "fault11 SOAP-ENV:Server Down",
         authorisation::GateFailure::soapFault, 0, "SOAP 1.1 fault SOAP-ENV:Server"},
        {"SOAP 1.2 fault", "service", "fault12", authorisation::GateFailure::soapFault, 0,
         "SOAP 1.2 fault"},
        {"HTTP 500 without a fault", "service", "http 500", authorisation::GateFailure::httpStatus,
         500, "500"},
        {"HTTP 404", "service", "http 404", authorisation::GateFailure::httpStatus, 404, "404"},
        {"certificate refused", "stranger", "grant 001", authorisation::GateFailure::tls, 0,
         "self-signed certificate"},
        {"silent in the handshake", "service", "tls-silent", authorisation::GateFailure::timeout, 0,
         "Timeout"},
        {"cut-off envelope", "service", "malformed", authorisation::GateFailure::malformedReply, 0,
         "Validation constraint violation"},
        {"response in another namespace", "service", "foreign-ns",
         authorisation::GateFailure::malformedReply, 0, "namespace"},
        {"endless reply", "service", "endless-chunked", authorisation::GateFailure::replyTooLarge,
         0, "Reply too large"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = "https://localhost:" + std::to_string(closedPort()) + "/ws/AccessGate";
        std::unique_ptr<Simulator> sim;
        if (c.certificate != nullptr) {
            std::vector<std::string> args = pki.serveArgs(c.certificate);
            args.insert(args.end(), {"--scenario", c.scenario});
            sim = std::make_unique<Simulator>(dir, args);
            ASSERT_FALSE(sim->url().empty());
            url = httpsUrl(*sim);
        }
        const CheckRun run = check(url);
        EXPECT_EQ(run.result, -1);
        EXPECT_FALSE(run.answer.answered);
        EXPECT_EQ(run.answer.failure, c.failure) << run.err;
        EXPECT_EQ(run.answer.httpStatus, c.httpStatus);
        EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
    }
}

TEST_F(AccessGateFailureTest, SettingsThatCannotWorkAreNamedWithoutAServiceAsked)
{
    const struct {
        const char *url;
        authorisation::GateFailure failure;
    } cases[] = {
        {"ftp://localhost/ws/AccessGate", authorisation::GateFailure::url},
        {"https:///ws/AccessGate", authorisation::GateFailure::url},
        // A label longer than a name may have: the resolver refuses it
        // itself, without asking a name server.
        {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid/"
         "ws/AccessGate",
         authorisation::GateFailure::lookup},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const CheckRun run = check(c.url);
        EXPECT_EQ(run.result, -1);
        EXPECT_FALSE(run.answer.answered);
        EXPECT_EQ(run.answer.failure, c.failure) << run.err;
    }
}

TEST_F(AccessGateFailureTest, AnAnswerNamesNoFailure)
{
    Simulator sim(dir, [&] {
        std::vector<std::string> args = pki.serveArgs("service");
        args.insert(args.end(), {"--scenario", "grant 101"});
        return args;
    }());
    ASSERT_FALSE(sim.url().empty());
    const CheckRun run = check(httpsUrl(sim));
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_TRUE(run.answer.answered);
    EXPECT_EQ(run.answer.failure, authorisation::GateFailure::none);
    EXPECT_EQ(run.answer.lightCode, 4);
    EXPECT_TRUE(run.answer.openRelay);
}

}  // namespace
