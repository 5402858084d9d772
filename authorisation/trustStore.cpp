#include "trustStore.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

namespace {

// What stat(2) says of one location, for telling whether it changed.
struct PathStamp {
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};

    bool operator==(const PathStamp &other) const
    {
        return path == other.path && present == other.present && device == other.device &&
               inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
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
    struct stat st;
    if (stat(stamp.path.c_str(), &st) != 0)
        return stamp;
    stamp.present = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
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

// A store read from the default locations, or null when there is no memory.
X509StorePtr readStore()
{
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1)
        return nullptr;
    return store;
}

// The store kept for the process and the locations it was read from.
struct KeptStore {
    std::mutex mutex;
    Locations readFrom;
    X509StorePtr store;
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
        X509StorePtr fresh = readStore();
        if (!fresh)
            return nullptr;
        kept.store = std::move(fresh);
        kept.readFrom = std::move(now);
    }
    if (X509_STORE_up_ref(kept.store.get()) != 1)
        return nullptr;
    return X509StorePtr(kept.store.get());
}

}  // namespace gate
