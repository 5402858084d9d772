// The trust store of the access check is read once and again only when it
// changes: a CA added to or removed from the default file or a default
// folder counts from the very next check, a store that cannot be read fails
// the check, and while nothing changes no certificate is read again; a
// default folder that holds every CA of the default file serves the checks
// without the file being loaded. Each read of a certificate file shows as an
// open of it, which an inotify watch on its folder sees.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "gateTestSupport.h"

namespace {

using gateTest::readFile;
using gateTest::writeFile;

constexpr char kCard[] = "0A1B2C3D\n";
constexpr char kNoIssuer[] = "unable to get local issuer certificate";
// Opened at least once.
constexpr int kSome = -1;

// Counts the opens of files in one folder.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &folder)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          // Each open's close too: the kernel merges an event into an equal
          // one still unread before it, so opens alone would merge.
          watch_(fd_.valid() ? inotify_add_watch(fd_.get(), folder.c_str(),
                                                 IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE)
                             : -1)
    {
    }
    bool ok() const { return watch_ >= 0; }

    // Opens of the entry `name` since the last call (or since the watch
    // began); every other event is dropped.
    int opensOf(const std::string &name)
    {
        int opens = 0;
        alignas(struct inotify_event) char buf[4096];
        ssize_t got;
        while ((got = read(fd_.get(), buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + got;) {
                auto *event = reinterpret_cast<struct inotify_event *>(p);
                if ((event->mask & IN_OPEN) != 0 && event->len > 0 && name == event->name)
                    ++opens;
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    base::ScopedFd fd_;
    int watch_;
};

// The name under which the hash lookup of a folder finds `caFile`
// ("1a2b3c4d.0"); empty when the certificate cannot be read.
std::string hashedName(const std::string &caFile)
{
    FILE *f = std::fopen(caFile.c_str(), "r");
    if (f == nullptr)
        return "";
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr)
        return "";
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    return name;
}

// Replaces `path` whole, as installers and update-ca-certificates do: a new
// file renamed over the old one.
void replaceFile(const std::string &path, const std::string &content)
{
    writeFile(path + ".new", content);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

void appendToFile(const std::string &path, const std::string &content)
{
    std::FILE *f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(content.c_str(), f);
    std::fclose(f);
}

// One change to the store, then one check.
struct StoreStep {
    const char *name;
    std::function<void()> change;
    bool accepted;
    // How often the check opens the certificate file watched: 0 while
    // nothing changed, kSome (at least once) or an exact count at the first
    // check after a change.
    int reads;
};

class AccessGateTrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(pki.ok()) << readFile(dir.file("pki.out"));
        // A certificate that vouches for nothing here, under a name of its
        // own (OpenSSL looks an issuer up by name).
        ASSERT_TRUE(pki.make("unrelated", "unrelated.invalid", "self-signed"));
        testCa = readFile(pki.caFile());
        unrelated = readFile(dir.file("pki/unrelated.crt"));
        ASSERT_FALSE(testCa.empty());
        ASSERT_FALSE(unrelated.empty());
        ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
        sim = std::make_unique<gateTest::Simulator>(dir, pki.serveArgs("localhost"));
        ASSERT_FALSE(sim->url().empty());
        std::string port = sim->url().substr(sim->url().rfind(':') + 1);
        port = port.substr(0, port.find('/'));
        db = dir.file("reader.db");
        ASSERT_TRUE(gateTest::makeReaderDb(
            db, 7, ("https://localhost:" + port + "/ws/AccessGate").c_str()));
    }

    // Runs the steps in order, counting the opens of `watched` in `folder`.
    void runSteps(const std::string &folder, const std::string &watched,
                  const std::vector<StoreStep> &steps)
    {
        OpenWatch watch(folder);
        ASSERT_TRUE(watch.ok());
        for (const StoreStep &step : steps) {
            SCOPED_TRACE(step.name);
            step.change();
            watch.opensOf(watched);  // the change's own writes
            gateTest::CheckRun run =
                gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
                    return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
                });
            const int opens = watch.opensOf(watched);
            if (step.accepted) {
                EXPECT_EQ(run.result, 0) << run.err;
                EXPECT_TRUE(run.answer.answered);
            } else {
                EXPECT_EQ(run.result, -1);
                EXPECT_NE(run.err.find(kNoIssuer), std::string::npos) << run.err;
                EXPECT_FALSE(run.answer.answered);
            }
            if (step.reads == kSome) {
                EXPECT_GE(opens, 1);
            } else {
                EXPECT_EQ(opens, step.reads);
            }
        }
    }

    gateTest::TempDir dir;
    gateTest::Pki pki{dir};
    std::string testCa;
    std::string unrelated;
    std::unique_ptr<gateTest::Simulator> sim;
    std::string db;
};

TEST_F(AccessGateTrustStoreTest, TheDefaultFileIsReadOnceAndAgainAtEachChange)
{
    const std::string folder = dir.file("store");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string bundle = folder + "/bundle.crt";
    gateTest::installTrustStore(bundle, pki.emptyDir());
    const std::vector<StoreStep> steps = {
        {"an unrelated certificate only", [&] { writeFile(bundle, unrelated); }, false, kSome},
        {"unchanged", [] {}, false, 0},
        {"the test CA appended in place", [&] { appendToFile(bundle, testCa); }, true, kSome},
        {"unchanged", [] {}, true, 0},
        {"unchanged again", [] {}, true, 0},
        {"replaced by a bundle without the test CA", [&] { replaceFile(bundle, unrelated); }, false,
         kSome},
        {"replaced by one with it", [&] { replaceFile(bundle, unrelated + testCa); }, true, kSome},
        {"unchanged", [] {}, true, 0},
        {"removed", [&] { std::remove(bundle.c_str()); }, false, 0},
        {"unchanged while missing", [] {}, false, 0},
        {"back", [&] { writeFile(bundle, testCa); }, true, kSome},
        {"no longer PEM", [&] { replaceFile(bundle, "not a certificate\n"); }, false, kSome},
        {"back again", [&] { replaceFile(bundle, testCa); }, true, kSome},
    };
    runSteps(folder, "bundle.crt", steps);
}

TEST_F(AccessGateTrustStoreTest, EachDefaultFolderIsLookedAtAgainAtEachChange)
{
    // Two folders, as SSL_CERT_DIR may list them, and no bundle.
    const std::string first = dir.file("first"), second = dir.file("second");
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    writeFile(dir.file("empty.crt"), "");
    gateTest::installTrustStore(dir.file("empty.crt"), first + ":" + second);
    const std::string name = hashedName(pki.caFile());
    ASSERT_FALSE(name.empty());
    const std::string inFirst = first + "/" + name, inSecond = second + "/" + name;
    auto remove = [](const std::string &path) { std::remove(path.c_str()); };

    const std::vector<StoreStep> inTheSecond = {
        {"neither folder holds the test CA", [] {}, false, 0},
        {"the test CA added to the second folder", [&] { writeFile(inSecond, testCa); }, true,
         kSome},
        {"unchanged", [] {}, true, 0},
        {"unchanged again", [] {}, true, 0},
        {"removed from it", [&] { remove(inSecond); }, false, 0},
        {"back", [&] { writeFile(inSecond, testCa); }, true, kSome},
        {"taken away by a rename", [&] { std::rename(inSecond.c_str(), (inSecond + "~").c_str()); },
         false, 0},
        {"renamed back", [&] { std::rename((inSecond + "~").c_str(), inSecond.c_str()); }, true,
         kSome},
        {"removed again", [&] { remove(inSecond); }, false, 0},
    };
    runSteps(second, name, inTheSecond);

    const std::vector<StoreStep> inTheFirst = {
        {"the test CA added to the first folder", [&] { writeFile(inFirst, testCa); }, true, kSome},
        {"unchanged", [] {}, true, 0},
        {"removed from it", [&] { remove(inFirst); }, false, 0},
    };
    runSteps(first, name, inTheFirst);
}

TEST_F(AccessGateTrustStoreTest, AFolderThatHoldsTheWholeFileServesTheChecksAlone)
{
    // As update-ca-certificates leaves /etc/ssl/certs: the bundle, and each
    // CA of it under its hash name beside it. The bundle is then read once
    // per change, to see that the folder holds it all, and never loaded into
    // the store: one open of it per change instead of two.
    const std::string folder = dir.file("certs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string bundle = folder + "/ca-certificates.crt";
    const std::string hashed = folder + "/" + hashedName(pki.caFile());
    ASSERT_NE(hashed, folder + "/");
    gateTest::installTrustStore(bundle, folder);
    auto remove = [](const std::string &path) { std::remove(path.c_str()); };
    const std::vector<StoreStep> steps = {
        {"the bundle, and its CA under its hash name",
         [&] {
             writeFile(hashed, testCa);
             writeFile(bundle, testCa);
         },
         true, 1},
        {"unchanged", [] {}, true, 0},
        {"the CA gone from the folder, still in the bundle", [&] { remove(hashed); }, true, 2},
        {"unchanged", [] {}, true, 0},
        {"back in the folder", [&] { writeFile(hashed, testCa); }, true, 1},
        {"a certificate in the bundle that the folder lacks",
         [&] { appendToFile(bundle, unrelated); }, true, 2},
        {"the bundle without the test CA", [&] { replaceFile(bundle, unrelated); }, true, 2},
        {"nor the folder", [&] { remove(hashed); }, false, 2},
        {"the bundle gone, the CA back in the folder",
         [&] {
             remove(bundle);
             writeFile(hashed, testCa);
         },
         true, 0},
        {"unchanged", [] {}, true, 0},
    };
    runSteps(folder, "ca-certificates.crt", steps);
}

// Waits for the thread of keepChecksReady, if one runs; false after 30 s.
bool readied()
{
    for (int i = 0; i < 3000 && authorisation::checksBeingReadied(); ++i)
        usleep(10000);
    return !authorisation::checksBeingReadied();
}

// The store read at start-up, off the check: the first check opens no
// certificate file. A change is read again by the next call (as an idle turn
// makes it) before any check comes, and counts at that check; while nothing
// changes a call starts nothing.
TEST_F(AccessGateTrustStoreTest, ReadiedBeforeTheFirstCheckAndAgainAfterEachChange)
{
    const std::string folder = dir.file("store");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string bundle = folder + "/bundle.crt";
    writeFile(bundle, unrelated + testCa);
    gateTest::installTrustStore(bundle, pki.emptyDir());
    OpenWatch watch(folder);
    ASSERT_TRUE(watch.ok());
    const struct {
        const char *name;
        std::function<void()> change;
        bool accepted;
    } steps[] = {
        {"start-up", [] {}, true},
        {"the test CA gone", [&] { replaceFile(bundle, unrelated); }, false},
        {"back", [&] { replaceFile(bundle, unrelated + testCa); }, true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        watch.opensOf("bundle.crt");
        authorisation::keepChecksReady(db.c_str());
        ASSERT_TRUE(readied());
        EXPECT_GE(watch.opensOf("bundle.crt"), 1) << "read by the thread";
        authorisation::keepChecksReady(db.c_str());
        EXPECT_FALSE(authorisation::checksBeingReadied()) << "nothing changed: nothing started";
        gateTest::CheckRun run = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
        });
        EXPECT_EQ(watch.opensOf("bundle.crt"), 0) << "the check read nothing";
        EXPECT_EQ(run.result, step.accepted ? 0 : -1) << run.err;
        EXPECT_EQ(run.answer.answered, step.accepted);
        if (!step.accepted) {
            EXPECT_NE(run.err.find(kNoIssuer), std::string::npos) << run.err;
        }
    }
}

// A card that comes while the store is still being read is checked as it
// would be without the thread, against the store as it is.
TEST_F(AccessGateTrustStoreTest, ACheckWhileTheStoreIsReadIsCheckedAsBefore)
{
    gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A new file each time: the store is read again.
        writeFile(dir.file("ca.crt"), testCa + (i == 1 ? "" : unrelated));
        gateTest::installTrustStore(dir.file("ca.crt"), pki.emptyDir());
        authorisation::keepChecksReady(db.c_str());
        gateTest::CheckRun run = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
        });
        EXPECT_EQ(run.result, 0) << run.err;
        EXPECT_TRUE(run.answer.answered);
        ASSERT_TRUE(readied());
    }
}

// The TLS context is kept for a store and a host: a service URL whose host
// changed (here to an address the certificate was not issued for) is held
// against its own host at the very next check, also when another connection
// changed it, and the old host again once it is back.
TEST_F(AccessGateTrustStoreTest, AChangedServiceHostCountsAtTheNextCheck)
{
    gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    std::string port = sim->url().substr(sim->url().rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    const struct {
        const char *host;
        bool accepted;
    } steps[] = {{"localhost", true},
                 {"127.0.0.1", false},
                 {"localhost", true},
                 {"localhost", true},
                 {"127.0.0.1", false}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.host);
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        const std::string url = std::string("https://") + step.host + ":" + port + "/ws/AccessGate";
        ASSERT_EQ(sqlite3_exec(other,
                               ("update readerInfo set serverUrl='" + url + "' where id=1").c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
        gateTest::CheckRun run = gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
        });
        EXPECT_EQ(run.result, step.accepted ? 0 : -1) << run.err;
        if (!step.accepted) {
            EXPECT_EQ(run.answer.failure, authorisation::GateFailure::tls) << run.err;
        }
    }
}

}  // namespace
