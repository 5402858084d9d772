// The site PKI that readerctl makes: certificates that OpenSSL's own tool
// verifies for the purpose each is for, P-256 keys that only their owner
// can read, the validity each kind is given, and nothing made or replaced
// when the CA is missing, is not whole, or a file exists.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "readerctl.h"
#include "tempFiles.h"

using namespace readerctl;
using testSupport::readFile;
using testSupport::writeFile;

namespace {

unsigned modeOf(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

// `openssl verify` with the site CA for `purpose`: its exit status.
int opensslVerify(const std::string &ca, const std::string &cert, const char *purpose)
{
    const std::string command = "openssl verify -CAfile '" + ca + "' -purpose " + purpose + " '" +
                                cert + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

X509 *loadCert(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "r");
    X509 *cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    return cert;
}

std::string keyGroup(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "r");
    EVP_PKEY *key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    char name[64] = "";
    size_t length = 0;
    if (key == nullptr || EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1)
        name[0] = '\0';
    EVP_PKEY_free(key);
    return name;
}

// The certificate's validity in whole days (notBefore to notAfter).
int validityDays(X509 *cert)
{
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    return days;
}

class Pki : public ::testing::Test {
protected:
    testSupport::TempDir dir{"readerctlPki."};
    std::string site = dir.file("site");
    std::string error;
};

TEST_F(Pki, CertificatesVerifyForTheirPurposeWithP256KeysOnlyTheOwnerReads)
{
    ASSERT_EQ(pkiInit(site, "Site CA", &error), 0) << error;
    ASSERT_EQ(pkiIssue(site, "lobby", false, "10.0.0.7", &error), 0) << error;
    ASSERT_EQ(pkiIssue(site, "alice", true, "", &error), 0) << error;
    const std::string ca = site + "/ca.crt";
    const std::string reader = pkiPath(site, "lobby", false);
    const std::string client = pkiPath(site, "alice", true);

    EXPECT_EQ(opensslVerify(ca, reader + ".crt", "sslserver"), 0);
    EXPECT_EQ(opensslVerify(ca, client + ".crt", "sslclient"), 0);
    // Each is good for its own side only: a reader's certificate opens no
    // management session, an installer's serves none.
    EXPECT_NE(opensslVerify(ca, reader + ".crt", "sslclient"), 0);
    EXPECT_NE(opensslVerify(ca, client + ".crt", "sslserver"), 0);

    struct Expected {
        std::string base;
        int days;
    };
    for (const Expected &e : {Expected{site + "/ca", kCaDays}, Expected{reader, kReaderDays},
                              Expected{client, kClientDays}}) {
        SCOPED_TRACE(e.base);
        EXPECT_EQ(modeOf(e.base + ".key"), 0600u);
        EXPECT_EQ(modeOf(e.base + ".crt"), 0644u);
        EXPECT_EQ(keyGroup(e.base + ".key"), "prime256v1");
        X509 *cert = loadCert(e.base + ".crt");
        ASSERT_NE(cert, nullptr);
        // Valid from an hour before it was made, for clocks a little behind.
        EXPECT_EQ(validityDays(cert), e.days);
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert)), -1);
        X509_free(cert);
    }
    EXPECT_EQ(modeOf(site), 0700u);

    // The reader's name and address are what a client checks.
    X509 *cert = loadCert(reader + ".crt");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, "lobby", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "10.0.0.7", 0), 1);
    EXPECT_NE(X509_check_ip_asc(cert, "10.0.0.8", 0), 1);
    X509_free(cert);
}

TEST_F(Pki, NothingIsMadeOrReplacedWithoutAWholeCa)
{
    // No CA yet.
    EXPECT_EQ(pkiIssue(site, "lobby", false, "", &error), -1);
    EXPECT_NE(error.find(site + "/ca.crt"), std::string::npos) << error;
    EXPECT_FALSE(testSupport::exists(pkiPath(site, "lobby", false) + ".key"));

    ASSERT_EQ(pkiInit(site, "Site CA", &error), 0) << error;
    const std::string caCert = readFile(site + "/ca.crt");
    EXPECT_EQ(pkiInit(site, "Site CA", &error), -1);
    EXPECT_NE(error.find("ca.crt exists"), std::string::npos) << error;
    EXPECT_EQ(readFile(site + "/ca.crt"), caCert);

    ASSERT_EQ(pkiIssue(site, "lobby", false, "", &error), 0) << error;
    const std::string base = pkiPath(site, "lobby", false);
    const std::string key = readFile(base + ".key");
    EXPECT_EQ(pkiIssue(site, "lobby", false, "", &error), -1);
    EXPECT_NE(error.find("lobby.crt exists"), std::string::npos) << error;
    EXPECT_EQ(readFile(base + ".key"), key);

    // A CA key that is not the CA certificate's signs nothing.
    const std::string other = dir.file("other");
    ASSERT_EQ(pkiInit(other, "Other CA", &error), 0) << error;
    writeFile(site + "/ca.key", readFile(other + "/ca.key"));
    EXPECT_EQ(pkiIssue(site, "hall", false, "", &error), -1);
    EXPECT_NE(error.find("ca.key is not the key of"), std::string::npos) << error;
    EXPECT_FALSE(testSupport::exists(pkiPath(site, "hall", false) + ".key"));
}

TEST(PkiNames, OnlyDnsNamesThatAreAlsoPlainFileNames)
{
    for (const char *good : {"lobby", "Door-1", "door1.site.example", "a"})
        EXPECT_EQ(pkiNameProblem(good), "") << good;
    for (const std::string &bad :
         std::vector<std::string>{"", "-lobby", "lobby-", "a..b", ".a", "a.", "../x", "a/b", "a b",
                                  "caf\xC3\xA9", "a-.b", std::string(64, 'a')})
        EXPECT_NE(pkiNameProblem(bad), "") << bad;
}

}  // namespace
