// What runs ahead of the first card so that it does not wait: the whole
// check in memory, certificates of the trust store verified, and a lookup
// only where the hosts file answers it (no name server may be asked that a
// check would not ask).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/base.h"
#include "gateLookup.h"
#include "gateTestSupport.h"
#include "gateWarmUp.h"
#include "trustStore.h"

namespace {

using gateTest::writeFile;

TEST(HostsFileLookAhead, OnlyAHostsLineWithTheFilesFirstAndNoActionAfterItCounts)
{
    const struct {
        const char *text;
        bool filesFirst;
    } cases[] = {
        {"hosts: files dns\n", true},
        {"hosts:\tfiles\n", true},
        {"  hosts :files mdns4_minimal [NOTFOUND=return] dns\n", true},
        {"passwd: files\nHOSTS: files dns # the name servers after\n", true},
        {"hosts: files", true},  // no line feed at the end
        {"hosts: dns files\n", false},
        {"hosts: files [SUCCESS=continue] dns\n", false},
        {"hosts: files[SUCCESS=continue] dns\n", false},
        {"hosts: myhostname files\n", false},
        {"hosts:\n", false},
        {"hosts files\n", false},  // no colon: not the line the library takes
        {"hosts: files\nhosts: dns\n", false},
        {"# hosts: files\npasswd: files\n", false},  // no hosts line: the name servers first
        {"", false},
        {"hostsfile: files\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(authorisation::hostsFileAnswersFirst(c.text), c.filesFirst);
    }
}

TEST(HostsFileLookAhead, ANameCountsOnlyBesideAnAddress)
{
    constexpr char kHosts[] = "# the service\n"
                              "192.0.2.7\taccess.example   gate # its old name: door.example\n"
                              "not-an-address  nowhere.example\n"
                              "::1 localhost ip6-localhost\r\n"
                              "   \n"
                              "fe80::1%eth0 scoped.example\n"
                              "10.0.0.1";
    const struct {
        const char *name;
        bool named;
    } cases[] = {
        {"access.example", true},   {"ACCESS.Example", true}, {"gate", true},
        {"localhost", true},        {"ip6-localhost", true},  {"door.example", false},
        {"nowhere.example", false}, {"access", false},        {"", false},
        {"scoped.example", false},  // the library would take it; not taken here is no risk
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authorisation::hostsFileNames(kHosts, c.name), c.named);
    }
}

// The warm-up's exchange runs to the end: the handshake with its chain and
// host check, the request sent and the canned answer read as granted, each
// time it runs, printing nothing and leaving no error behind.
TEST(CheckInMemory, RunsToTheGrantedAnswerQuietly)
{
    gateTest::TempDir dir;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        gateTest::CheckRun check = gateTest::runCheck(
            dir, [](authorisation::GateAnswer *) { return authorisation::runCheckInMemory(); });
        EXPECT_EQ(check.result, 0);
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.err, "");
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};

// A self-signed CA certificate of `key` as PEM text, or "".
std::string caPem(EVP_PKEY *key, const char *name)
{
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    X509_NAME *subject = X509_get_subject_name(cert.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION *ext =
        X509V3_EXT_nconf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    const bool made =
        ext != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(name), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
        X509_add_ext(cert.get(), ext, -1) == 1 && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    X509_EXTENSION_free(ext);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!made || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        return "";
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// The first CA of each kind in the default file is verified against the
// store, its own signature included: with the file loaded, and in the
// folder form, where the store's lookup has to find each of them under its
// hash name. A file whose CAs the store does not hold verifies none; one
// that cannot be read, none.
TEST(TrustedSamples, TheFirstCaOfEachKindIsVerifiedAgainstTheStore)
{
    gateTest::TempDir dir;
    // RSA of 1024 bits keeps the key's making short under the emulator; it
    // is its signature's check that counts here.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> rsa(EVP_RSA_gen(1024));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> ec(EVP_EC_gen("P-256"));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> other(EVP_EC_gen("P-256"));
    ASSERT_TRUE(rsa && ec && other);
    const std::string rsaCa = caPem(rsa.get(), "RSA sample CA");
    const std::string ecCa = caPem(ec.get(), "EC sample CA");
    const std::string secondEc = caPem(other.get(), "Second EC sample CA");
    ASSERT_FALSE(rsaCa.empty() || ecCa.empty() || secondEc.empty());
    const std::string bundle = dir.file("bundle.crt");
    writeFile(bundle, ecCa + secondEc + rsaCa);
    const std::string empty = dir.file("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);

    // The store as a check would have it, then the samples against it.
    const auto verified = [] {
        return authorisation::trustedCertificates() ? authorisation::verifySomeTrusted() : -1;
    };
    gateTest::installTrustStore(bundle, empty);
    EXPECT_EQ(verified(), 2) << "the file loaded";

    // The folder form: the file's CAs under their hash names beside it.
    const std::string folder = dir.file("certs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string *pem : {&ecCa, &secondEc, &rsaCa}) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), -1), &BIO_free);
        std::unique_ptr<X509, X509Deleter> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(cert);
        char name[32];
        std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(cert.get()));
        writeFile(folder + name, *pem);
    }
    const std::string folderFile = folder + "/ca-certificates.crt";
    writeFile(folderFile, ecCa + secondEc + rsaCa);
    gateTest::installTrustStore(folderFile, folder);
    EXPECT_EQ(verified(), 2) << "the folder form";

    // The kept store is the file's; the default file then names other CAs,
    // or none at all.
    gateTest::installTrustStore(bundle, empty);
    ASSERT_TRUE(authorisation::trustedCertificates());
    const std::string strangers = dir.file("strangers.crt");
    std::unique_ptr<EVP_PKEY, PkeyDeleter> stranger(EVP_EC_gen("P-256"));
    writeFile(strangers, caPem(stranger.get(), "Stranger CA"));
    setenv("SSL_CERT_FILE", strangers.c_str(), 1);
    EXPECT_EQ(authorisation::verifySomeTrusted(), 0) << "CAs the store lacks";
    setenv("SSL_CERT_FILE", dir.file("missing.crt").c_str(), 1);
    EXPECT_EQ(authorisation::verifySomeTrusted(), 0) << "no file";
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

}  // namespace
