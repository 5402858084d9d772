// Hundreds of checks in one process, answered and failed, over HTTP and
// HTTPS, leave no memory (LeakSanitizer in the address build) and no
// descriptor behind.
#include <dirent.h>

#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "gateTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Counts the entries of /proc/self/fd, or gives -1 when it cannot be opened. The descriptor
// opendir holds is counted too, one extra in each call, so two counts compare correctly though
// neither is exact.
int openDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

// Runs four kinds of check, granted and failed over plain and TLS connections, for 60 rounds, 240
// checks in all, and compares the open descriptors before and after.
TEST(AccessGateLeak, HundredsOfChecksLeaveNothingBehind)
{
    gateTest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    gateTest::Pki pki(dir);
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.make("good", "localhost", "trusted"));
    ASSERT_TRUE(pki.make("bad", "localhost", "wrong-host"));
    gateTest::installTrustStore(pki.caFile(), pki.emptyDir());

    gateTest::Simulator granting(dir, {"--scenario", "grant 101"});
    gateTest::Simulator faulting(dir, {"--scenario", "fault11"});
    std::vector<std::string> tlsArgs = pki.serveArgs("good");
    gateTest::Simulator tlsGranting(dir, tlsArgs);
    gateTest::Simulator tlsRefused(dir, pki.serveArgs("bad"));
    for (const gateTest::Simulator *s : {&granting, &faulting, &tlsGranting, &tlsRefused})
        ASSERT_FALSE(s->url().empty());
    // Keeps what follows the last colon, the port and any path, and puts localhost before it, the
    // host name given to pki.make.
    auto https = [](const gateTest::Simulator &s) {
        return "https://localhost:" + s.url().substr(s.url().rfind(':') + 1);
    };
    struct Kind {
        std::string db;
        int result;
    };
    std::vector<Kind> kinds;
    int n = 0;
    for (const auto &[url, result] :
         std::vector<std::pair<std::string, int>>{{granting.url(), 0},
                                                  {faulting.url(), -1},
                                                  {https(tlsGranting), 0},
                                                  {https(tlsRefused), -1}}) {
        // Each kind has its own database, reader0.db to reader3.db, so the rounds can switch
        // service without rewriting settings.
        std::string db = dir.file("reader" + std::to_string(n++) + ".db");
        ASSERT_TRUE(gateTest::makeReaderDb(db, 7, url.c_str()));
        kinds.push_back({db, result});
    }

    // One of each first: what the libraries set up once for the process is
    // in place before counting.
    for (const Kind &k : kinds)
        ASSERT_EQ(gateTest::runCheck(dir,
                                     [&](authorisation::GateAnswer *answer) {
                                         return authorisation::accessGate(
                                             "0A1B2C3D\n", answer, {.readerDb = k.db.c_str()});
                                     })
                      .result,
                  k.result);
    const int before = openDescriptors();
    // Without this, an unreadable /proc would give -1 both times and the final comparison would
    // pass with nothing counted.
    ASSERT_GT(before, 0);

    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        for (const Kind &k : kinds) {
            gateTest::CheckRun run =
                gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
                    return authorisation::accessGate("0A1B2C3D\n", answer,
                                                     {.readerDb = k.db.c_str()});
                });
            // The result is checked in every round, since a kind that changed its outcome would no
            // longer exercise the path it stands for.
            ASSERT_EQ(run.result, k.result) << "round " << round << ": " << run.err;
        }
    }
    // The simulators are still in scope here, as they were at the first count, so what they hold
    // open cancels out.
    EXPECT_EQ(openDescriptors(), before);
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check returns nonzero on a leak instead of ending the process, so a leak
    // shows as an ordinary test failure.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
