// provision's TLS listener files: the reader's certificate and key and the
// client CA where the [management] section names them, the key 0600, the
// section added to a readerd.conf without losing the rest of it, and
// nothing written when the PKI's files do not belong together.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readerctl.h"
#include "tempFiles.h"

using namespace readerctl;
using testSupport::readFile;
using testSupport::writeFile;

namespace {

constexpr char kTlsSection[] =
    "[management]\ntls = on\ntls_port = 8443\ncert = /etc/readerd/management.crt\n"
    "key = /etc/readerd/management.key\nclient_ca = /etc/readerd/client-ca.crt\n"
    "plain = off\nudp_set_net = on\ndiscovery = on\nrelay = off\n";

unsigned modeOf(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

class Management : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pkiInit(site, "Site CA", &error), 0) << error;
        ASSERT_EQ(pkiIssue(site, "lobby", false, "10.0.0.7", &error), 0) << error;
        ASSERT_EQ(pkiIssue(site, "hall", false, "", &error), 0) << error;
        values.wanted = true;
        values.pki = site;
        values.readerName = "lobby";
        values.plain = "off";
        values.relay = "off";
    }
    int provision(bool force = false)
    {
        std::vector<BoardFileContent> files;
        error.clear();
        const int prepared = prepareManagement(root, values, force, &files, &error);
        if (prepared != kExitOk)
            return prepared;
        return writeBoardFiles(files, &error) == 0 ? kExitOk : 1;
    }
    std::string etc(const char *name) const { return root + "/etc/readerd/" + name; }

    testSupport::TempDir dir{"readerctlManagement."};
    std::string site = dir.file("site");
    std::string root = dir.file("image");
    ManagementValues values;
    std::string error;
};

TEST_F(Management, PutsTheReadersFilesAndTheSectionOnTheBoard)
{
    ASSERT_EQ(provision(), kExitOk) << error;
    EXPECT_EQ(readFile(etc("management.crt")), readFile(site + "/readers/lobby.crt"));
    EXPECT_EQ(readFile(etc("client-ca.crt")), readFile(site + "/ca.crt"));
    EXPECT_NE(readFile(etc("management.key")).find("-----BEGIN PRIVATE KEY-----"),
              std::string::npos);
    EXPECT_EQ(modeOf(etc("management.key")), 0600u);
    EXPECT_EQ(modeOf(etc("management.crt")), 0644u);
    EXPECT_EQ(readFile(etc("readerd.conf")), kTlsSection);
    // No temporary file stays behind.
    EXPECT_FALSE(testSupport::exists(etc("management.key.provision")));

    // Again: refused unless forced, and then the files are the new reader's.
    values.readerName = "hall";
    EXPECT_EQ(provision(), kExitUsage);
    EXPECT_NE(error.find("management.crt exists; --force replaces it"), std::string::npos) << error;
    EXPECT_EQ(readFile(etc("management.crt")), readFile(site + "/readers/lobby.crt"));
    ASSERT_EQ(provision(true), kExitOk) << error;
    EXPECT_EQ(readFile(etc("management.crt")), readFile(site + "/readers/hall.crt"));
    EXPECT_EQ(readFile(etc("readerd.conf")), kTlsSection);
}

TEST_F(Management, TheRestOfAnExistingFileIsKept)
{
    ASSERT_EQ(::mkdir((root).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/etc/readerd").c_str(), 0755), 0);
    writeFile(etc("readerd.conf"), "[events]\nmax_events = 500\n");
    ASSERT_EQ(provision(), kExitOk) << error;
    EXPECT_EQ(readFile(etc("readerd.conf")),
              std::string("[events]\nmax_events = 500\n\n") + kTlsSection);

    // A section of its own is replaced only when forced; what follows it stays.
    writeFile(etc("readerd.conf"), "[management]\ntls = off\n[events]\nmax_events = 500");
    EXPECT_EQ(provision(), kExitUsage);  // the certificate files exist
    EXPECT_EQ(::unlink(etc("management.crt").c_str()), 0);
    EXPECT_EQ(::unlink(etc("management.key").c_str()), 0);
    EXPECT_EQ(::unlink(etc("client-ca.crt").c_str()), 0);
    EXPECT_EQ(provision(), kExitUsage);
    EXPECT_NE(error.find("has a [management] section; --force replaces it"), std::string::npos)
        << error;
    ASSERT_EQ(provision(true), kExitOk) << error;
    EXPECT_EQ(readFile(etc("readerd.conf")),
              std::string("[events]\nmax_events = 500\n\n") + kTlsSection);

    // The switches alone, without TLS.
    ManagementValues switches;
    switches.wanted = true;
    switches.udpSetNet = "off";
    values = switches;
    ASSERT_EQ(provision(true), kExitOk) << error;
    EXPECT_EQ(readFile(etc("readerd.conf")),
              "[events]\nmax_events = 500\n\n[management]\ntls = off\nplain = on\n"
              "udp_set_net = off\ndiscovery = on\nrelay = on\n");
}

TEST_F(Management, FilesThatDoNotBelongTogetherWriteNothing)
{
    const std::string other = dir.file("other");
    ASSERT_EQ(pkiInit(other, "Other CA", &error), 0) << error;
    ASSERT_EQ(pkiIssue(other, "lobby", false, "", &error), 0) << error;
    struct Case {
        const char *what;
        std::string file;     // replaced in the site's PKI
        std::string content;  // by this
        const char *error;
    };
    const std::string lobby = site + "/readers/lobby";
    const Case cases[] = {
        {"another reader's key", lobby + ".key", readFile(site + "/readers/hall.key"),
         "lobby.key is not the key of"},
        {"another CA", site + "/ca.crt", readFile(other + "/ca.crt"), "lobby.crt is not signed by"},
        {"no certificate", lobby + ".crt", "not PEM\n", "lobby.crt: no PEM certificate"},
        {"no key", lobby + ".key", "", "lobby.key: no PEM key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string saved = readFile(c.file);
        writeFile(c.file, c.content);
        EXPECT_EQ(provision(), kExitUsage);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(testSupport::exists(root));
        writeFile(c.file, saved);
    }
    values.readerName = "door";
    EXPECT_EQ(provision(), kExitUsage);
    EXPECT_NE(error.find("door.crt: No such file"), std::string::npos) << error;
}

}  // namespace
