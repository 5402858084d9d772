// The trust store of the access check is read once and again only when it
// changes: a CA added to or removed from the default file or a default
// folder counts from the very next check, a store that cannot be read fails
// the check, and while nothing changes no certificate is read again. Each
// read of a certificate file shows as an open of it, which an inotify watch
// on its folder sees.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/inotify.h>
#include <sys/stat.h>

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

// Counts the opens of files in one folder.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &folder)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_.valid() ? inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN) : -1)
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
    // Whether the check reads the certificate file watched: at the first
    // check after a change that gave it one, never while nothing changed.
    bool read;
};

class AccessGateTrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(pki.ok()) << readFile(dir.file("pki.out"));
        ASSERT_EQ(gateTest::runProgram(gateTest::simulatorCommand({"make-ca", dir.file("other")}),
                                       dir.file("other.out")),
                  0)
            << readFile(dir.file("other.out"));
        testCa = readFile(pki.caFile());
        otherCa = readFile(dir.file("other/ca.crt"));
        ASSERT_FALSE(testCa.empty());
        ASSERT_FALSE(otherCa.empty());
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
                gateTest::runCheck(dir, [&] { return accessGateAt(db.c_str(), kCard); });
            const int opens = watch.opensOf(watched);
            if (step.accepted) {
                EXPECT_EQ(run.result, 0) << run.err;
                EXPECT_TRUE(run.posted);
            } else {
                EXPECT_EQ(run.result, -1);
                EXPECT_NE(run.err.find(kNoIssuer), std::string::npos) << run.err;
                EXPECT_FALSE(run.posted);
            }
            if (step.read) {
                EXPECT_GE(opens, 1);
            } else {
                EXPECT_EQ(opens, 0);
            }
        }
    }

    gateTest::TempDir dir;
    gateTest::Pki pki{dir};
    std::string testCa;
    std::string otherCa;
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
        {"another CA only", [&] { writeFile(bundle, otherCa); }, false, true},
        {"unchanged", [] {}, false, false},
        {"the test CA appended in place", [&] { appendToFile(bundle, testCa); }, true, true},
        {"unchanged", [] {}, true, false},
        {"unchanged again", [] {}, true, false},
        {"replaced by a bundle without the test CA", [&] { replaceFile(bundle, otherCa); }, false,
         true},
        {"replaced by one with it", [&] { replaceFile(bundle, otherCa + testCa); }, true, true},
        {"unchanged", [] {}, true, false},
        {"removed", [&] { std::remove(bundle.c_str()); }, false, false},
        {"unchanged while missing", [] {}, false, false},
        {"back", [&] { writeFile(bundle, testCa); }, true, true},
        {"no longer PEM", [&] { replaceFile(bundle, "not a certificate\n"); }, false, true},
        {"back again", [&] { replaceFile(bundle, testCa); }, true, true},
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
        {"neither folder holds the test CA", [] {}, false, false},
        {"the test CA added to the second folder", [&] { writeFile(inSecond, testCa); }, true,
         true},
        {"unchanged", [] {}, true, false},
        {"unchanged again", [] {}, true, false},
        {"removed from it", [&] { remove(inSecond); }, false, false},
        {"back", [&] { writeFile(inSecond, testCa); }, true, true},
        {"taken away by a rename", [&] { std::rename(inSecond.c_str(), (inSecond + "~").c_str()); },
         false, false},
        {"renamed back", [&] { std::rename((inSecond + "~").c_str(), inSecond.c_str()); }, true,
         true},
        {"removed again", [&] { remove(inSecond); }, false, false},
    };
    runSteps(second, name, inTheSecond);

    const std::vector<StoreStep> inTheFirst = {
        {"the test CA added to the first folder", [&] { writeFile(inFirst, testCa); }, true, true},
        {"unchanged", [] {}, true, false},
        {"removed from it", [&] { remove(inFirst); }, false, false},
    };
    runSteps(first, name, inTheFirst);
}

}  // namespace
