#include "gateLookup.h"

#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace authorisation {

namespace {

// One lookup, shared by its caller and its helper thread: whichever lets go
// last frees it, so a caller that stops waiting leaves nothing dangling.
struct Lookup {
    // Set before the helper starts, read-only afterwards.
    std::array<char, kHostNameSize> host{};
    Resolver resolve = nullptr;

    std::mutex mutex;
    std::condition_variable finished;
    // Guarded by `mutex`.
    bool done = false;
    int status = kLookupFailed;
    int error = 0;
    HostAddresses addresses;
};

// The lookup the last caller stopped waiting for. Only the caller's thread
// touches the pointer itself.
std::shared_ptr<Lookup> &abandonedLookup()
{
    static std::shared_ptr<Lookup> lookup;
    return lookup;
}

struct AddrinfoDeleter {
    void operator()(struct addrinfo *list) const { freeaddrinfo(list); }
};
using AddrinfoPtr = std::unique_ptr<struct addrinfo, AddrinfoDeleter>;

struct addrinfo streamHints(int flags)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The IPv4 and IPv6 addresses of `list` as numeric texts into `out`: 0, or
// kLookupFailed with EAI_NONAME when it holds none.
int collectAddresses(const struct addrinfo *list, HostAddresses *out, int *error)
{
    HostAddresses found;
    for (const struct addrinfo *ai = list; ai != nullptr && found.count < kMaxAddresses;
         ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        std::array<char, kAddressTextSize> &text = found.text[found.count];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text.data(), text.size(), nullptr, 0,
                        NI_NUMERICHOST) == 0)
            ++found.count;
    }
    if (found.count == 0) {
        *error = EAI_NONAME;
        return kLookupFailed;
    }
    *out = found;
    return 0;
}

bool isDone(Lookup *lookup)
{
    std::lock_guard<std::mutex> lock(lookup->mutex);
    return lookup->done;
}

// The helper thread: one resolver call, its answer left in the lookup.
void *runLookup(void *arg)
{
    std::unique_ptr<std::shared_ptr<Lookup>> share(static_cast<std::shared_ptr<Lookup> *>(arg));
    Lookup *lookup = share->get();
    const struct addrinfo hints = streamHints(0);
    struct addrinfo *list = nullptr;
    int error = lookup->resolve(lookup->host.data(), nullptr, &hints, &list);
    int status = kLookupFailed;
    HostAddresses addresses;
    if (error == 0) {
        AddrinfoPtr owner(list);
        status = collectAddresses(list, &addresses, &error);
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status;
    lookup->error = error;
    lookup->addresses = addresses;
    lookup->done = true;
    lookup->finished.notify_all();
    return nullptr;
}

// A lookup of `host` under way on a detached helper thread; null when no
// thread could be started.
std::shared_ptr<Lookup> startLookup(const char *host, Resolver resolve)
{
    auto lookup = std::make_shared<Lookup>();
    std::memcpy(lookup->host.data(), host, std::strlen(host) + 1);
    lookup->resolve = resolve;
    auto *share = new std::shared_ptr<Lookup>(lookup);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, runLookup, share);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete share;
        return nullptr;
    }
    return lookup;
}

}  // namespace

int lookUpHost(const char *host, std::chrono::steady_clock::time_point deadline, HostAddresses *out,
               int *error, Resolver resolve)
{
    // An address needs no lookup: numeric parsing never asks the network.
    const struct addrinfo numericHints = streamHints(AI_NUMERICHOST);
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &numericHints, &list) == 0) {
        AddrinfoPtr owner(list);
        return collectAddresses(list, out, error);
    }
    if (std::strlen(host) >= kHostNameSize) {
        *error = EAI_NONAME;
        return kLookupFailed;
    }

    std::shared_ptr<Lookup> &abandoned = abandonedLookup();
    std::shared_ptr<Lookup> lookup;
    if (abandoned && abandoned->resolve == resolve &&
        std::strcmp(abandoned->host.data(), host) == 0 && !isDone(abandoned.get()))
        lookup = abandoned;
    // A finished one is dropped: its answer may be older than this check.
    abandoned.reset();
    if (!lookup)
        lookup = startLookup(host, resolve);
    if (!lookup) {
        *error = EAI_MEMORY;
        return kLookupFailed;
    }

    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lock.unlock();
        abandoned = std::move(lookup);
        return kLookupTimedOut;
    }
    if (lookup->status == 0)
        *out = lookup->addresses;
    else
        *error = lookup->error;
    return lookup->status;
}

}  // namespace authorisation
