// Owners of the OpenSSL objects readerctl makes (the TLS client and the
// site PKI), each freed by its own function.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace readerctl {

template <auto Free>
struct OpensslFree {
    template <typename T>
    void operator()(T *object) const
    {
        Free(object);
    }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslFree<SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslFree<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpensslFree<X509_EXTENSION_free>>;

// The reason of OpenSSL's oldest queued error (the queue is emptied), or
// `otherwise` when there is none.
std::string opensslReason(const char *otherwise);

// The first certificate or key of a PEM file; null with `*error` naming the
// file and why.
X509Ptr readCertificateFile(const std::string &path, std::string *error);
KeyPtr readKeyFile(const std::string &path, std::string *error);

}  // namespace readerctl
