// A check given a shorter deadline than the full 5 s (a card at the door
// while the service is known to be down) ends within it, whatever holds the
// exchange up: an address that drops every packet, a handshake or a reply
// that comes a byte at a time. Each limit inside the exchange is cut short
// by it, and the fault report says which deadline ran out.

#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "gateTestSupport.h"

namespace {

using gateTest::CheckRun;
using gateTest::Simulator;

constexpr char kCard[] = "0A1B2C3D\n";
constexpr int kShortMs = 1000;
constexpr char kShortFault[] =
    "SOAP 1.1 fault SOAP-ENV:Server [no subcode]\n\"Timeout\"\n"
    "Detail: the access check did not finish within its shorter deadline (the service is "
    "down)\n";

class AccessGateDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(pki.ok()) << gateTest::readFile(dir.file("pki.out"));
        ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
        gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    }

    authorisation::GateSources sources(int deadlineMs)
    {
        return {.readerDb = db.c_str(), .builtinEndpoint = nullptr, .deadlineMs = deadlineMs};
    }

    gateTest::TempDir dir;
    gateTest::Pki pki{dir};
    std::string db = dir.file("reader.db");
};

TEST_F(AccessGateDeadlineTest, AServiceThatHoldsTheExchangeUpEndsAtTheShorterDeadline)
{
    const struct {
        const char *name;
        const char *scenario;
    } cases[] = {
        // The reply a byte every 0.25 s: the full check would end at 5 s.
        {"TLS reply a byte at a time", "trickle 250"},
        // The handshake a byte at a time: the deadline comes before the
        // handshake's own limit of 2 s, and is what the report names.
        {"handshake a byte at a time", "slow-handshake 0.05"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = pki.serveArgs("localhost");
        args.insert(args.end(), {"--scenario", c.scenario});
        Simulator sim(dir, args);
        ASSERT_FALSE(sim.url().empty());
        std::string port = sim.url().substr(sim.url().rfind(':') + 1);
        port = port.substr(0, port.find('/'));
        ASSERT_TRUE(gateTest::makeReaderDb(
            db, 7, ("https://localhost:" + port + "/ws/AccessGate").c_str()));
        const CheckRun run = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, sources(kShortMs));
        });
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.answer.failure, authorisation::GateFailure::timeout);
        // Well short of the full 5 s, with room for a slow build (the
        // sanitizers, the emulator).
        EXPECT_GE(run.seconds, 0.9);
        EXPECT_LT(run.seconds, 2.0);
        EXPECT_EQ(run.err, kShortFault);
    }
}

TEST_F(AccessGateDeadlineTest, ABlackHoledAddressEndsAtTheShorterDeadlineNotTheConnectionBound)
{
    // 192.0.2.2 black-holed in a network namespace of the test's own. The
    // connection's own bound is 2 s; a deadline of 0 or less is the full one.
    ASSERT_TRUE(gateTest::makeReaderDb(db, 7, "https://192.0.2.2/ws/AccessGate"));
    const struct {
        int deadlineMs;
        double atLeast;
        double below;
    } cases[] = {{kShortMs, 0.9, 1.8}, {0, 1.9, 4.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deadlineMs);
        gateTest::IsolatedRun run = gateTest::runIsolated(
            dir, gateTest::blackHoledNetwork, [&](authorisation::GateAnswer *answer) {
                return authorisation::accessGate(kCard, answer, sources(c.deadlineMs));
            });
        if (run.skipped)
            GTEST_SKIP() << "no private network namespace here (needs root and ip)";
        EXPECT_EQ(run.check.result, -1);
        EXPECT_EQ(run.check.answer.failure, authorisation::GateFailure::timeout);
        EXPECT_GE(run.check.seconds, c.atLeast);
        EXPECT_LT(run.check.seconds, c.below);
    }
}

}  // namespace
