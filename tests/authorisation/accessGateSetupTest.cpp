// A check whose TLS set-up fails reports the fault and nothing else: no
// request line, no request sent, no device action. The set-up is made to fail
// by refusing, at link time, the host name the certificate must match.
#include <openssl/x509_vfy.h>

#include "authorisation/accessGateClient.h"
#include "gateTestSupport.h"

extern "C" int __wrap_X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM *, const char *, size_t)
{
    return 0;
}

namespace {

TEST(AccessGateSetup, AFailedTlsSetUpReportsTheFaultWithoutTheRequestLine)
{
    gateTest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    gateTest::installTrustStore(dir.file("no-ca.crt"), dir.path());
    gateTest::Simulator sim(dir, {"--scenario", "grant 001"});
    ASSERT_FALSE(sim.url().empty());
    // The simulator speaks plain HTTP; the check never gets as far as it.
    std::string url = "https://localhost:" + sim.url().substr(sim.url().rfind(':') + 1);
    std::string db = dir.file("reader.db");
    ASSERT_TRUE(gateTest::makeReaderDb(db, 7, url.c_str()));
    gateTest::CheckRun run = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
        return authorisation::accessGate("0A1B2C3D\n", answer, {.readerDb = db.c_str()});
    });
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.out, "");
    // Set up before the namespace table is installed, the runtime names the
    // fault by its number.
    EXPECT_EQ(run.err, "Error 30 fault detected [no subcode]\n\"SSL/TLS error\"\n"
                       "Detail: cannot set the host name the certificate must match\n");
    EXPECT_FALSE(run.answer.answered);
    EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
