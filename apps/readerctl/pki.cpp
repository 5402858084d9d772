// A site's own small PKI, made with OpenSSL's API: one CA, a certificate
// for each reader's TLS listener and one for each installer. ECDSA P-256
// keeps keys and handshakes small on the board's processor.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "opensslOwners.h"
#include "readerctl.h"

namespace readerctl {

namespace {

// pkiIssue reads the CA under these names, while pkiInit writes it as "/ca" with the endings
// writePair adds; the two must stay in step.
constexpr const char *kCaKey = "/ca.key";
constexpr const char *kCaCert = "/ca.crt";

// Clocks of boards and laptops differ a little: a certificate is valid from
// an hour before it was made.
constexpr long kBackdateSeconds = 3600;

KeyPtr newKey(std::string *error)
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        *error = "no P-256 key made: " + opensslReason("EVP_EC_gen failed");
    return key;
}

int addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value, std::string *error)
{
    // `value` is in the syntax of OpenSSL's configuration files, where a leading "critical," marks
    // the extension critical. `ctx` supplies the certificates that values such as "hash" and
    // "keyid" are worked out from.
    const ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    // The certificate takes a copy, so the extension made here is still freed by its owner; -1
    // appends it after those already there.
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
        *error = std::string("extension ") + OBJ_nid2sn(nid) + ": " + opensslReason("refused");
        return -1;
    }
    return 0;
}

// The parts every certificate shares: version 3, a random 159-bit serial,
// the validity, the subject's common name and the key.
X509Ptr newCertificate(EVP_PKEY *key, const std::string &commonName, int days, std::string *error)
{
    X509Ptr cert(X509_new());
    BignumPtr serial(BN_new());
    // The chain stops at the first step that fails. 159 bits keep the top bit of 20 bytes clear,
    // so the serial is a positive number within the 20 octets X.509 allows. The days count from
    // now, not from the backdated start. The issuer, the extensions and the signature are left to
    // the caller.
    if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) == nullptr ||
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        *error = "certificate: " + opensslReason("could not be made");
        return nullptr;
    }
    return cert;
}

// Creates `path` (which must not exist) with `mode` and lets `write` fill
// it; synced and closed before it counts as written. On failure the file
// is removed.
template <typename Write>
int writeNewFile(const std::string &path, mode_t mode, Write write, std::string *error)
{
    // O_EXCL makes the check and the creation one step, so an existing file or symbolic link is
    // refused and not overwritten. It also means that each unlink below removes only a file made
    // here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno) +
                 (errno == EEXIST ? " (nothing is replaced; move it away first)" : "");
        return -1;
    }
    // The umask may have taken bits the file needs, never added any.
    base::FilePtr file(::fdopen(fd, "w"));
    if (!file) {
        *error = path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    // fchmod sets the exact mode before any content is written. `write` must return 1 for success,
    // as the PEM functions do. fflush has to come before fsync, which knows nothing of the bytes
    // still in the stdio buffer.
    const bool written = ::fchmod(fd, mode) == 0 && write(file.get()) == 1 &&
                         std::fflush(file.get()) == 0 && ::fsync(fd) == 0;
    // Kept now, because fclose may change errno before the message is made.
    const int savedErrno = errno;
    // Released from its owner, so that the file is closed once and a failure to close is noticed.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        *error = path + ": " +
                 (ERR_peek_error() != 0 ? opensslReason("write failed")
                                        : std::string(std::strerror(savedErrno)));
        ::unlink(path.c_str());
        return -1;
    }
    return 0;
}

// The key (0600) and then the certificate (0644) at `base`.key and .crt;
// the key goes again when the certificate cannot be written.
int writePair(const std::string &base, EVP_PKEY *key, X509 *cert, std::string *error)
{
    const std::string keyPath = base + ".key";
    const std::string certPath = base + ".crt";
    // Looked at before the key is written, so that a certificate already there does not cost a key
    // made and removed again.
    if (::access(certPath.c_str(), F_OK) == 0) {
        *error = certPath + " exists (nothing is replaced; move it away first)";
        return -1;
    }
    if (writeNewFile(
            keyPath, 0600,
            [key](FILE *f) {
                // No cipher and no passphrase are given, so the key is stored unencrypted and the
                // file's mode alone limits who reads it.
                return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
            },
            error) != 0)
        return -1;
    // The key just written is of no use without its certificate, and left behind it would block
    // the next attempt, as nothing is replaced.
    if (writeNewFile(
            certPath, 0644, [cert](FILE *f) { return PEM_write_X509(f, cert); }, error) != 0) {
        ::unlink(keyPath.c_str());
        return -1;
    }
    return 0;
}

int makeFolder(const std::string &path, mode_t mode, std::string *error)
{
    // A folder that is already there is accepted and keeps its own mode. Only the last part of the
    // path is made; its parent must exist.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

X509Ptr readCertificateFile(const std::string &path, std::string *error)
{
    base::FilePtr file(std::fopen(path.c_str(), "r"));
    X509Ptr cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    // A file that did not open is explained by errno, one that opened but did not parse by
    // OpenSSL's error queue.
    if (!cert)
        *error = path + ": " +
                 (file ? "no PEM certificate (" + opensslReason("unreadable") + ")"
                       : std::string(std::strerror(errno)));
    return cert;
}

KeyPtr readKeyFile(const std::string &path, std::string *error)
{
    base::FilePtr file(std::fopen(path.c_str(), "r"));
    // With no callback given, OpenSSL asks for the passphrase on the terminal when the key is
    // encrypted.
    KeyPtr key(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        *error = path + ": " +
                 (file ? "no PEM key (" + opensslReason("unreadable") + ")"
                       : std::string(std::strerror(errno)));
    return key;
}

std::string pkiNameProblem(const std::string &name)
{
    // An empty result means that the name will do. The limit fits both a DNS label (63) and an
    // X.509 common name (64).
    if (name.empty() || name.size() > 63)
        return "a name is 1 to 63 bytes";
    // True at the start and after each dot, until the part has its first character. This refuses
    // ".a" and "a..b" at the dot, and "-a" at the hyphen.
    bool labelStart = true;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            // The second test catches a dot at the very end, as in "a.", after which no character
            // would follow to be checked.
            if (labelStart || i + 1 == name.size())
                return "a name's parts between dots are not empty";
            labelStart = true;
            continue;
        }
        // A '/' is refused here, and ".." by the dot rule above, so a name that passes cannot lead
        // pkiPath out of its folder.
        if (!alnum && c != '-')
            return "a name holds only letters, digits, '-' and '.' (it is a DNS name and a "
                   "file name)";
        // Looks one character ahead to see the end of a part: "a-.b" and "a-" are refused, "a-b"
        // passes.
        if (c == '-' && (labelStart || i + 1 == name.size() || name[i + 1] == '.'))
            return "a name's parts neither start nor end with '-'";
        labelStart = false;
    }
    return "";
}

std::string pkiPath(const std::string &dir, const std::string &name, bool client)
{
    // Without an ending: writePair adds ".key" and ".crt". The folder names must match those
    // pkiIssue makes.
    return dir + (client ? "/clients/" : "/readers/") + name;
}

int pkiInit(const std::string &dir, const std::string &name, std::string *error)
{
    if (makeFolder(dir, 0700, error) != 0)
        return -1;
    const KeyPtr key = newKey(error);
    if (!key)
        return -1;
    const X509Ptr cert = newCertificate(key.get(), name, kCaDays, error);
    if (!cert)
        return -1;
    // Self-signed: the issuer is the subject.
    X509V3_CTX ctx;
    // Issuer and subject are the same certificate. Its public key is already set, which the "hash"
    // identifier below is computed from.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // pathlen:0 lets this CA sign end certificates but no further CA below it.
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0",
                     error) != 0 ||
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign", error) != 0 ||
        addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash", error) != 0)
        return -1;
    // The signature covers the issuer, the validity and the extensions, so it comes after all of
    // them. X509_sign returns the signature's size, hence the test against zero.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        *error = "CA certificate: " + opensslReason("not signed");
        return -1;
    }
    return writePair(dir + "/ca", key.get(), cert.get(), error);
}

int pkiIssue(const std::string &dir, const std::string &name, bool client, const std::string &ip,
             std::string *error)
{
    // The CA is read and checked before a folder or a key is made, so a wrong folder leaves
    // nothing behind.
    const X509Ptr caCert = readCertificateFile(dir + kCaCert, error);
    if (!caCert)
        return -1;
    const KeyPtr caKey = readKeyFile(dir + kCaKey, error);
    if (!caKey)
        return -1;
    // With a key that does not belong to ca.crt the signature would still be made, but no peer
    // that trusts ca.crt would accept the certificate.
    if (X509_check_private_key(caCert.get(), caKey.get()) != 1) {
        // The mismatch leaves an entry in OpenSSL's queue, which a later opensslReason would
        // report as its own cause.
        ERR_clear_error();
        *error = dir + kCaKey + " is not the key of " + dir + kCaCert;
        return -1;
    }
    if (makeFolder(dir + (client ? "/clients" : "/readers"), 0700, error) != 0)
        return -1;
    const KeyPtr key = newKey(error);
    if (!key)
        return -1;
    const X509Ptr cert = newCertificate(key.get(), name, client ? kClientDays : kReaderDays, error);
    if (!cert)
        return -1;
    X509V3_CTX ctx;
    // The CA is the issuer here, so "keyid:always" copies the subject key identifier that pkiInit
    // gave it, and fails if there is none.
    X509V3_set_ctx(&ctx, caCert.get(), cert.get(), nullptr, nullptr, 0);
    std::string altNames = "DNS:" + name;
    if (!ip.empty())
        altNames += ",IP:" + ip;
    // The extended key usage ties a certificate to one side of the connection: one issued to a
    // client does not pass as a reader's, nor the reverse.
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) != 1 ||
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE", error) != 0 ||
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature", error) != 0 ||
        addExtension(cert.get(), &ctx, NID_ext_key_usage, client ? "clientAuth" : "serverAuth",
                     error) != 0 ||
        addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash", error) != 0 ||
        addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always", error) != 0 ||
        (!client && addExtension(cert.get(), &ctx, NID_subject_alt_name, altNames, error) != 0))
        return -1;
    // Signed with the CA's key; the new key gives only its public half to the certificate.
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) {
        *error = "certificate: " + opensslReason("not signed");
        return -1;
    }
    // Nothing of the pair is on disk until the certificate is complete and signed.
    return writePair(pkiPath(dir, name, client), key.get(), cert.get(), error);
}

}  // namespace readerctl
