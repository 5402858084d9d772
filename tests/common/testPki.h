// Certificates for tests of mutual TLS, made in the process with OpenSSL's
// API (ECDSA P-256, SHA-256): a CA, and certificates it issues for a server
// or a client with the validity a case needs (expired, not yet valid). Each
// goes to NAME.crt and NAME.key (0600) in a folder of the test's.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

namespace testSupport {

// Makes keys and signed certificates and stores both as PEM files, which are the only link between
// one call and the next. makeCa and issue both end in make, which picks the extensions by Use and,
// for anything but a CA, reads the issuer's key and certificate back from the folder. The CA must
// therefore be made before what it issues; otherwise issue gives false. The object itself keeps
// just the folder's path.
class TestPki {
public:
    enum class Use { ca, server, client, serverOnly };

    // The folder must already exist: the files are opened with fopen, which creates no folders.
    explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

    std::string crt(const std::string &name) const { return dir_ + "/" + name + ".crt"; }
    std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

    // A self-signed CA `name` with the common name `cn`.
    bool makeCa(const std::string &name, const std::string &cn)
    {
        // The empty issuer is not looked up, since a CA signs itself. The start lies a day back,
        // so the certificate is valid at once.
        return make(name, cn, Use::ca, "", -86400, 3650L * 86400);
    }

    // A certificate `name` for `cn` issued by the CA `issuer`, valid from
    // `fromS` to `untilS` seconds from now. A server's has a SAN for
    // `cn`; serverOnly is a server's that says it is not for clients.
    bool issue(const std::string &name, const std::string &cn, Use use, const std::string &issuer,
               long fromS = -86400, long untilS = 825L * 86400)
    {
        return make(name, cn, use, issuer, fromS, untilS);
    }

private:
    struct KeyFree {
        void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509 *c) const { X509_free(c); }
    };
    struct FileClose {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
    using Cert = std::unique_ptr<X509, CertFree>;
    using File = std::unique_ptr<FILE, FileClose>;

    // Adds one extension, given as OpenSSL's configuration text. X509_add_ext stores a copy, so
    // ext is freed here whether or not it was added; freeing null is harmless.
    static bool extend(X509 *cert, X509 *issuer, int nid, const char *value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
        X509_EXTENSION_free(ext);
        return added;
    }

    // T is itself a pointer type, such as X509 *, so that one template fits both PEM readers. The
    // caller owns the result, which is null when the file cannot be opened or parsed.
    template <typename T>
    static T load(const std::string &path, T (*read)(FILE *, T *, pem_password_cb *, void *))
    {
        File f(std::fopen(path.c_str(), "r"));
        return f ? read(f.get(), nullptr, nullptr, nullptr) : nullptr;
    }

    bool make(const std::string &name, const std::string &cn, Use use, const std::string &issuer,
              long fromS, long untilS)
    {
        Key key(EVP_EC_gen("P-256"));
        Cert cert(X509_new());
        if (!key || !cert)
            return false;
        Key issuerKey;
        Cert issuerCert;
        if (use != Use::ca) {
            // The local variable key hides the method of that name, hence this->key.
            issuerKey.reset(load<EVP_PKEY *>(this->key(issuer), PEM_read_PrivateKey));
            issuerCert.reset(load<X509 *>(crt(issuer), PEM_read_X509));
            if (!issuerKey || !issuerCert)
                return false;
        }
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        // With the top bit clear the serial is positive in DER without an extra zero byte: a first
        // byte of 0xC5 becomes 0x45.
        serial[0] &= 0x7f;
        BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
        // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
        X509_set_version(cert.get(), 2);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromS);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), untilS);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME *subject = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        // A CA is its own issuer, so the subject name must be filled in before it is copied as the
        // issuer name below.
        X509 *signer = use == Use::ca ? cert.get() : issuerCert.get();
        X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
        bool ok = true;
        switch (use) {
        case Use::ca:
            ok = extend(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                 extend(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            break;
        case Use::server:
        case Use::serverOnly:
            ok = extend(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                 extend(cert.get(), signer, NID_ext_key_usage,
                        use == Use::server ? "serverAuth,clientAuth" : "serverAuth") &&
                 extend(cert.get(), signer, NID_subject_alt_name, ("DNS:" + cn).c_str());
            break;
        case Use::client:
            ok = extend(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                 extend(cert.get(), signer, NID_ext_key_usage, "clientAuth");
            break;
        }
        // Signing comes last because the signature covers all the fields set above. X509_sign
        // gives the signature's size, or 0 on failure.
        EVP_PKEY *signKey = use == Use::ca ? key.get() : issuerKey.get();
        if (!ok || X509_sign(cert.get(), signKey, EVP_sha256()) == 0)
            return false;
        File keyFile(std::fopen(this->key(name).c_str(), "w"));
        File crtFile(std::fopen(crt(name).c_str(), "w"));
        // The mode is narrowed while the key file is still empty. The key is written without a
        // passphrase, which lets load read it back without one.
        return keyFile && crtFile && chmod(this->key(name).c_str(), 0600) == 0 &&
               PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1 &&
               PEM_write_X509(crtFile.get(), cert.get()) == 1;
    }

    std::string dir_;
};

}  // namespace testSupport
