#include "gateLookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "base/base.h"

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

// One resolver call for `host`: 0 with its addresses, or kLookupFailed
// with its EAI_ code.
int resolveHost(const char *host, Resolver resolve, HostAddresses *addresses, int *error)
{
    const struct addrinfo hints = streamHints(0);
    struct addrinfo *list = nullptr;
    *error = resolve(host, nullptr, &hints, &list);
    if (*error != 0)
        return kLookupFailed;
    AddrinfoPtr owner(list);
    return collectAddresses(list, addresses, error);
}

// The helper threads kept between lookups. Starting a thread per check
// costs a slow CPU (and much more an emulator) a good part of the check, so
// a helper that finishes waits for the next lookup, unless another waits
// already: there is at most one idle helper, beside any still held in the
// resolver by a lookup their caller gave up on.
struct Helpers {
    std::mutex mutex;
    std::condition_variable handedOver;
    // Guarded by `mutex`.
    bool idle = false;            // a helper waits for `job`
    std::shared_ptr<Lookup> job;  // handed to the idle helper, which takes it
};

// Never destroyed: the idle helper waits on it until the process ends.
Helpers &helpers()
{
    static Helpers *const kept = new Helpers;
    return *kept;
}

// A helper thread: the lookup it was started with, then each one handed to
// it while it is the idle helper.
void *runHelper(void *arg)
{
    std::shared_ptr<Lookup> job;
    {
        std::unique_ptr<std::shared_ptr<Lookup>> share(static_cast<std::shared_ptr<Lookup> *>(arg));
        job = std::move(*share);
    }
    Helpers &kept = helpers();
    for (;;) {
        int error = 0;
        HostAddresses addresses;
        const int status = resolveHost(job->host.data(), job->resolve, &addresses, &error);
        // Idle before the answer is out: the caller's next lookup, which
        // may follow at once, finds this helper rather than starting one.
        bool stays = false;
        {
            std::lock_guard<std::mutex> lock(kept.mutex);
            stays = !kept.idle;
            kept.idle = true;
        }
        {
            std::lock_guard<std::mutex> lock(job->mutex);
            job->status = status;
            job->error = error;
            job->addresses = addresses;
            job->done = true;
            job->finished.notify_all();
        }
        // Its caller may have let go already: the last share frees it.
        job.reset();
        if (!stays)
            return nullptr;
        std::unique_lock<std::mutex> lock(kept.mutex);
        kept.handedOver.wait(lock, [&] { return kept.job != nullptr; });
        job = std::move(kept.job);
    }
}

// A lookup of `host` under way on a helper thread: the idle one, or a new
// detached one when none is idle; null when no thread could be started.
std::shared_ptr<Lookup> startLookup(const char *host, Resolver resolve)
{
    auto lookup = std::make_shared<Lookup>();
    std::memcpy(lookup->host.data(), host, std::strlen(host) + 1);
    lookup->resolve = resolve;
    Helpers &kept = helpers();
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.idle) {
            kept.idle = false;
            kept.job = lookup;
            kept.handedOver.notify_one();
            return lookup;
        }
    }
    auto *share = new std::shared_ptr<Lookup>(lookup);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, runHelper, share);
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

namespace {

constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";
constexpr char kHostsPath[] = "/etc/hosts";
// The most of either file read (both are a few hundred bytes as the system
// leaves them): a name is looked for in that much of the hosts file, and a
// longer name service switch file is not taken at its word.
constexpr size_t kConfigTextLimit = 4096;
// What the C library takes for blanks in both files.
constexpr std::string_view kBlanks = " \t\r\v\f";
constexpr std::string_view kNameEnd = " \t\r\v\f:";

// The line of `text` from `*at` on, without its line feed; `*at` moves past
// it.
std::string_view nextLine(std::string_view text, size_t *at)
{
    const size_t end = std::min(text.find('\n', *at), text.size());
    const std::string_view line = text.substr(*at, end - *at);
    *at = end + 1;
    return line;
}

// `line` up to its comment.
std::string_view withoutComment(std::string_view line)
{
    return line.substr(0, std::min(line.find('#'), line.size()));
}

// The next blank-separated word of `line` from `*at` on (empty at the end);
// `*at` moves past it.
std::string_view nextWord(std::string_view line, size_t *at)
{
    const size_t start = std::min(line.find_first_not_of(kBlanks, *at), line.size());
    const size_t end = std::min(line.find_first_of(kBlanks, start), line.size());
    *at = end;
    return line.substr(start, end - start);
}

bool isAddress(std::string_view word)
{
    std::array<char, kAddressTextSize> text{};
    if (word.size() >= text.size())
        return false;
    std::memcpy(text.data(), word.data(), word.size());
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.data(), addr) == 1 ||
           inet_pton(AF_INET6, text.data(), addr) == 1;
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// As much of `path` as `buf` holds; false when it cannot be read, or (with
// `whole`) when it does not fit.
bool readConfigText(const char *path, std::span<char> buf, bool whole, std::string_view *text)
{
    base::ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (whole && got == buf.size())
        return false;
    *text = std::string_view(buf.data(), got);
    return true;
}

}  // namespace

bool hostsFileAnswersFirst(std::string_view nsswitch)
{
    bool seen = false;
    for (size_t at = 0; at < nsswitch.size();) {
        const std::string_view line = withoutComment(nextLine(nsswitch, &at));
        // The database's name ends at a blank or at its colon.
        const size_t start = std::min(line.find_first_not_of(kBlanks), line.size());
        const size_t end = std::min(line.find_first_of(kNameEnd, start), line.size());
        if (!sameName(line.substr(start, end - start), "hosts"))
            continue;
        seen = true;
        size_t pos = std::min(line.find_first_not_of(kBlanks, end), line.size());
        if (pos == line.size() || line[pos] != ':')
            return false;
        ++pos;
        const std::string_view first = nextWord(line, &pos);
        const std::string_view after = nextWord(line, &pos);
        if (first != "files" || after.starts_with('['))
            return false;
    }
    return seen;
}

bool hostsFileNames(std::string_view hosts, std::string_view name)
{
    if (name.empty())
        return false;
    for (size_t at = 0; at < hosts.size();) {
        const std::string_view line = withoutComment(nextLine(hosts, &at));
        size_t pos = 0;
        if (!isAddress(nextWord(line, &pos)))
            continue;
        for (std::string_view word = nextWord(line, &pos); !word.empty();
             word = nextWord(line, &pos)) {
            if (sameName(word, name))
                return true;
        }
    }
    return false;
}

void lookUpAheadFromHostsFile(const char *serviceHost)
{
    // One buffer for both files in turn, on the stack: it holds nothing
    // once the lookup is made.
    std::array<char, kConfigTextLimit> buf;
    std::string_view nsswitch, hosts;
    if (!readConfigText(kNsswitchPath, buf, true, &nsswitch) || !hostsFileAnswersFirst(nsswitch) ||
        !readConfigText(kHostsPath, buf, false, &hosts))
        return;
    const char *name = nullptr;
    if (serviceHost != nullptr && std::strlen(serviceHost) < kHostNameSize &&
        hostsFileNames(hosts, serviceHost))
        name = serviceHost;
    else if (hostsFileNames(hosts, "localhost"))
        name = "localhost";
    if (name == nullptr)
        return;
    // On the caller's thread: a helper thread beside it would keep a stack
    // of its own cached after both have ended, where the first check's
    // helper reuses the caller's.
    HostAddresses addresses;
    int error = 0;
    resolveHost(name, getaddrinfo, &addresses, &error);
}

}  // namespace authorisation
