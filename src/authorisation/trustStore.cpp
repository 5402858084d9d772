#include "trustStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace authorisation {

namespace {

// One location and what the file system says of it, for telling whether it
// changed.
struct PathStamp {
    std::string path;
    base::FileStamp stamp;

    bool operator==(const PathStamp &) const = default;
};

// The default file and the default folders, as the library would read them
// at this moment.
struct Locations {
    PathStamp file;
    std::vector<PathStamp> folders;

    bool operator==(const Locations &) const = default;
};

PathStamp stampOf(std::string_view path)
{
    PathStamp stamp;
    stamp.path = path;
    base::readFileStamp(stamp.path.c_str(), &stamp.stamp);
    return stamp;
}

// The library takes the variables as secure_getenv gives them (not in a
// set-user-ID program), and falls back to the paths it was built with.
const char *locationFrom(const char *variable, const char *builtIn)
{
    const char *set = secure_getenv(variable);
    return set != nullptr ? set : builtIn;
}

// Looks at the locations now. The folder list is split at ":" as the
// library's folder lookup splits it, empty parts skipped.
Locations currentLocations()
{
    Locations now;
    now.file =
        stampOf(locationFrom(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
    const std::string_view list =
        locationFrom(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start)
            now.folders.push_back(stampOf(list.substr(start, end - start)));
        start = end + 1;
    }
    return now;
}

struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct X509Deleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// One PEM block as PEM_read_bio gives it, freed with OPENSSL_free.
struct PemBlock {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;

    PemBlock() = default;
    PemBlock(const PemBlock &) = delete;
    PemBlock &operator=(const PemBlock &) = delete;
    ~PemBlock()
    {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

enum class PemRead { block, end, error };

// The next block of `bio`; `end` at the end of the input.
PemRead readPemBlock(BIO *bio, PemBlock &block)
{
    if (PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.length) == 1)
        return PemRead::block;
    const unsigned long error = ERR_peek_last_error();
    return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE
               ? PemRead::end
               : PemRead::error;
}

// A plain certificate, as the folder lookup reads it: no trust settings of
// its own, no encryption.
bool isPlainCertificate(const PemBlock &block)
{
    return std::string_view(block.name) == PEM_STRING_X509 &&
           (block.header == nullptr || block.header[0] == '\0');
}

// Whether the file at `path` holds the certificate `der` as a block of its
// own.
bool fileHoldsCertificate(const std::string &path, const PemBlock &der)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return false;
    for (;;) {
        PemBlock block;
        if (readPemBlock(bio.get(), block) != PemRead::block)
            return false;
        if (isPlainCertificate(block) && block.length == der.length &&
            std::memcmp(block.data, der.data, static_cast<size_t>(der.length)) == 0)
            return true;
    }
}

// Whether a folder holds `der` where the folder lookup looks for it: in one
// of the files HASH.0, HASH.1, ... up to the first missing one.
bool foldersHoldCertificate(const std::vector<PathStamp> &folders, unsigned long hash,
                            const PemBlock &der)
{
    for (const PathStamp &folder : folders) {
        for (int suffix = 0;; ++suffix) {
            char name[32];
            std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
            const std::string path = folder.path + name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                break;
            if (fileHoldsCertificate(path, der))
                return true;
        }
    }
    return false;
}

// Whether the folders hold every certificate of the file, and the file
// nothing else (no revocation list, no trust settings of its own): the
// folders' lookup alone then trusts what the file and the folders trust
// together. A file that is not there holds nothing. Each certificate of the
// file is decoded once here, one at a time, and dropped again.
bool foldersHoldTheFile(const Locations &at)
{
    BioPtr bio(BIO_new_file(at.file.path.c_str(), "r"));
    if (!bio)
        return at.file.stamp.size < 0;  // a missing file holds nothing
    for (;;) {
        PemBlock block;
        const PemRead read = readPemBlock(bio.get(), block);
        if (read != PemRead::block)
            return read == PemRead::end;
        if (!isPlainCertificate(block))
            return false;
        const unsigned char *p = block.data;
        X509Ptr cert(d2i_X509(nullptr, &p, block.length));
        if (!cert || !foldersHoldCertificate(at.folders, X509_subject_name_hash(cert.get()), block))
            return false;
    }
}

// The library's default paths without the default file: the folders' hash
// lookup and the store lookup on the default folder, which decode a
// certificate only when a check looks for it.
int setDefaultFolders(X509_STORE *store)
{
    X509_LOOKUP *folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folders == nullptr)
        return 0;
    X509_LOOKUP_add_dir(folders, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP *uris = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (uris == nullptr)
        return 0;
    X509_LOOKUP_add_store(uris, nullptr);
    return 1;
}

// A store of the default locations as they are now, or null when there is
// no memory. When the default folders hold every certificate of the
// default file, as update-ca-certificates and c_rehash leave them, the file
// is not loaded: only the certificates that checks need are decoded, from
// the folders, and kept in the store once found. Otherwise the store is read
// exactly as SSL_CTX_set_default_verify_paths reads one, the whole file
// decoded. Leaves OpenSSL's error queue as it was.
// `*foldersOnly` tells which of the two it is.
X509StorePtr readStore(const Locations &at, bool *foldersOnly)
{
    ERR_set_mark();
    X509StorePtr store(X509_STORE_new());
    *foldersOnly = store && foldersHoldTheFile(at);
    const bool made = store && (*foldersOnly ? setDefaultFolders(store.get())
                                             : X509_STORE_set_default_paths(store.get()));
    ERR_pop_to_mark();
    return made ? std::move(store) : nullptr;
}

// The store kept for the process and the locations it was read from.
struct KeptStore {
    std::mutex mutex;
    Locations readFrom;
    X509StorePtr store;
    // The folders' lookup alone, which keeps each certificate it finds.
    bool foldersOnly = false;
};

KeptStore &keptStore()
{
    // Never destroyed: a check could still run on another thread while the
    // process exits, and the library's own clean-up at exit may come first.
    static KeptStore *kept = new KeptStore;
    return *kept;
}

}  // namespace

X509StorePtr trustedCertificates()
{
    KeptStore &kept = keptStore();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // Looked at before reading, so that a change made while the store is
    // read shows at the next call.
    Locations now = currentLocations();
    if (!kept.store || !(now == kept.readFrom)) {
        bool foldersOnly = false;
        X509StorePtr fresh = readStore(now, &foldersOnly);
        if (!fresh)
            return nullptr;
        kept.store = std::move(fresh);
        kept.foldersOnly = foldersOnly;
        kept.readFrom = std::move(now);
    }
    if (X509_STORE_up_ref(kept.store.get()) != 1)
        return nullptr;
    return X509StorePtr(kept.store.get());
}

bool trustedCertificatesCurrent()
{
    KeptStore &kept = keptStore();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.store && currentLocations() == kept.readFrom;
}

namespace {

struct StoreCtxDeleter {
    void operator()(X509_STORE_CTX *ctx) const { X509_STORE_CTX_free(ctx); }
};

// Whether `cert` verifies against `store`. Its own signature is checked too
// (the library does not check a trust anchor's by default): the signature
// check of its kind is what is to run once.
bool verifiesAgainst(X509_STORE *store, X509 *cert)
{
    std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1)
        return false;
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace

int verifySomeTrusted()
{
    // A store of the folders' lookup alone would keep the certificates
    // found for this: the same lookup on a store of its own, dropped after,
    // keeps them only until then.
    X509StorePtr store;
    {
        KeptStore &kept = keptStore();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (!kept.store)
            return 0;
        if (kept.foldersOnly) {
            store.reset(X509_STORE_new());
            if (store && setDefaultFolders(store.get()) != 1)
                store.reset();
        } else if (X509_STORE_up_ref(kept.store.get()) == 1) {
            store.reset(kept.store.get());
        }
    }
    if (!store)
        return 0;
    const char *path = locationFrom(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    ERR_set_mark();
    BioPtr bio(BIO_new_file(path, "r"));
    bool rsa = false;
    bool ec = false;
    int verified = 0;
    for (int i = 0; bio && i < kSampledCertificates && !(rsa && ec); ++i) {
        PemBlock block;
        if (readPemBlock(bio.get(), block) != PemRead::block)
            break;
        if (!isPlainCertificate(block))
            continue;
        const unsigned char *p = block.data;
        X509Ptr cert(d2i_X509(nullptr, &p, block.length));
        const EVP_PKEY *key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
        if (key == nullptr)
            continue;
        const bool isRsa = EVP_PKEY_is_a(key, "RSA") == 1;
        if (!isRsa && EVP_PKEY_is_a(key, "EC") != 1)
            continue;
        bool &done = isRsa ? rsa : ec;
        if (!done && verifiesAgainst(store.get(), cert.get()))
            ++verified;
        done = true;
    }
    ERR_pop_to_mark();
    return verified;
}

}  // namespace authorisation
