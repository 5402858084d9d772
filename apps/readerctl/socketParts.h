// The socket steps that the plain and the TLS exchange share: deadlines,
// waits and the connection made within its time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

#include "base/base.h"

namespace readerctl {

using Clock = std::chrono::steady_clock;

// `seconds` from now.
Clock::time_point after(double seconds);

// The milliseconds to `deadline`, 0 once it is past.
int msLeft(Clock::time_point deadline);

// Waits for `events` on `fd` at most `ms`; 1 ready, 0 time out, -1 error.
int waitFor(int fd, short events, int ms);

// Whether `host` is a dotted IPv4 address; fills `*address`.
bool ipv4Address(const std::string &host, in_addr *address);

// The reader at `host` and `port`, a dotted IPv4 address: fills `*peer`, or
// gives false with `*error` saying so.
bool readerAt(const std::string &host, uint16_t port, sockaddr_in *peer, std::string *error);

// `what`, a colon and errno's reason.
std::string reason(const std::string &what);

// A blocking connection to `peer` made within the deadline; invalid with
// `*error` when none could be made.
base::ScopedFd connectTo(const sockaddr_in &peer, Clock::time_point deadline, std::string *error);

}  // namespace readerctl
