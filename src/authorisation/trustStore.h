// The certificates an access check trusts: what OpenSSL's default locations
// hold, read once and kept for the process while those locations stay as
// they were.
//
// The default locations are the default file and the default folder of the
// library (on Debian /usr/lib/ssl/cert.pem, the bundle of every CA, and
// /usr/lib/ssl/certs), or the file named by SSL_CERT_FILE and the folders
// (":"-separated) named by SSL_CERT_DIR where those are set. Reading the
// bundle decodes every certificate in it, which costs far more than the rest
// of a check on the board; the store is read again only when one of them
// changes.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>

namespace authorisation {

struct X509StoreDeleter {
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
// One reference to a store (stores are reference-counted).
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// The store for the next check, with a reference of the caller's own. It is
// the store kept from an earlier call while the file and each folder are the
// same paths as then and look the same to stat(2): same device and inode,
// size, and modification and change times to the nanosecond, or still
// missing. Otherwise a store is read now and kept instead: exactly as
// SSL_CTX_set_default_verify_paths reads one, unless the folders hold every
// certificate of the file under its hash name (as update-ca-certificates
// leaves /etc/ssl/certs). Then the file is only looked through, one
// certificate at a time, and the store is the folders' lookup alone, which
// decodes just the certificates that checks look for, once each: the same
// trust, without the whole bundle decoded and held in memory. (OpenSSL
// looks an issuer up by its name: a certificate of the folders that is not
// in the file but has the name of one that is could then be tried too,
// where the file's copy alone would have been.)
//
// A folder's own times change when entries are added, removed or renamed in
// it, which is how update-ca-certificates and c_rehash change one; a file in
// it rewritten in place goes unnoticed until the folder changes. A file or a
// folder that cannot be read makes a store without its certificates, as the
// library's default paths do; the checks it would have vouched for fail at
// the certificate check.
//
// The kept store is shared by every TLS context that holds it; OpenSSL locks
// it itself. Callers on several threads are served one at a time. Null when
// there is no memory for a new store (the kept one stays).
X509StorePtr trustedCertificates();

// Whether trustedCertificates would give the kept store as it is: one was
// read, and the locations look as they did then. A few stat(2) calls; waits
// while another thread reads a store.
bool trustedCertificatesCurrent();

// Verifies against the kept store the first certificate of each key type,
// RSA and EC, that the default file holds now (among its first
// kSampledCertificates), its own signature included, and drops them again:
// the store's lookup of an issuer and the signature checks of both kinds
// run once, as a service's chain will need them, whichever kind its
// certificates are. Where the kept store is the folders' lookup alone, a
// store of the same lookup is made for it and dropped, so that the kept one
// gains no certificate a check did not need. Returns how many verified (0 to
// 2); none without a kept store or a file that can be read. Leaves
// OpenSSL's error queue as it was.
inline constexpr int kSampledCertificates = 64;
int verifySomeTrusted();

}  // namespace authorisation
