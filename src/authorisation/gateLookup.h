// Name lookup of the access service's host within a time limit.
//
// getaddrinfo has no time limit of its own: with a name server that never
// answers it takes as long as the resolver's retries (10 s and more), and
// the reader service loop would wait for it on every check.
#pragma once

#include <netdb.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace authorisation {

// The most addresses of one host that a check tries, in turn.
inline constexpr size_t kMaxAddresses = 8;
// An address as numeric text: IPv4, or IPv6 with its scope ("fe80::1%eth0").
inline constexpr size_t kAddressTextSize = 64;
// The longest host name looked up (a DNS name has at most 253 characters).
inline constexpr size_t kHostNameSize = 256;

struct HostAddresses {
    std::array<std::array<char, kAddressTextSize>, kMaxAddresses> text{};
    size_t count = 0;
};

// getaddrinfo, or a stand-in of the same form in the tests; what it returns
// is released with freeaddrinfo.
using Resolver = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

inline constexpr int kLookupFailed = -1;
inline constexpr int kLookupTimedOut = -2;

// Looks `host` up for a TCP connection, waiting until `deadline` at most.
// Returns 0 with `out` holding its addresses in the resolver's order (at
// most kMaxAddresses); kLookupFailed when the resolver answered with an
// error or with no address, `*error` then its EAI_ code (EAI_NONAME for a
// name too long to look up); kLookupTimedOut when the deadline came first.
// `out` and `*error` are left as they were unless named. An IP address is
// taken as it is, at once.
//
// A name is looked up on a helper thread, which a lookup that times out
// leaves behind to finish on its own. The next lookup of the same host with
// the same resolver waits for that one while it runs, instead of starting
// another: a dead name server costs one waiting thread, not one per check.
// A helper that finishes is kept for the next lookup (one at most; another
// ends), so a steady check starts no thread.
// One caller at a time (the reader service loop).
int lookUpHost(const char *host, std::chrono::steady_clock::time_point deadline, HostAddresses *out,
               int *error, Resolver resolve = getaddrinfo);

// --- the first lookup, made ahead ------------------------------------------
// The first lookup of a process reads the resolver's configuration and runs
// code that no lookup ran before, which costs a slow CPU (and an emulator)
// several times a later lookup. It can be made ahead only where it asks no
// one: a name that the hosts file answers before any name server is asked.

// Whether the name service switch text `nsswitch` (as /etc/nsswitch.conf)
// has the hosts file answer first: every "hosts" line names "files" as its
// first source, with no action of its own after it (an action such as
// [SUCCESS=continue] would go on to the next source). Without a hosts line
// the C library asks the name servers first: false.
bool hostsFileAnswersFirst(std::string_view nsswitch);

// Whether the hosts file text `hosts` (as /etc/hosts) names `name` (any
// letter case) on a line whose address is an IPv4 or IPv6 address, as its
// host name or one of its aliases.
bool hostsFileNames(std::string_view hosts, std::string_view name);

// Looks up, with the resolver call of a check's helper thread (here on the
// caller's thread), `serviceHost` or else "localhost", the first of them
// that /etc/hosts names while /etc/nsswitch.conf has the hosts file answer
// first; nothing when neither is so. Asks no name server: the hosts file
// answers it, without a wait. Touches none of lookUpHost's state, so it may
// run on another thread than the checks.
void lookUpAheadFromHostsFile(const char *serviceHost);

}  // namespace authorisation
