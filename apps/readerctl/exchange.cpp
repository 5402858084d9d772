// The reader's two ports as a client sees them: one request per connection
// burst on TCP, the search and the network change as datagrams on UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/base.h"
#include "management/protocol.h"
#include "readerctl.h"

namespace readerctl {

namespace protocol = management;

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds)
{
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Waits for `events` on `fd` at most `ms`; 1 ready, 0 time out, -1 error.
int waitFor(int fd, short events, int ms)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int n = ::poll(&entry, 1, ms);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool ipv4Address(const std::string &host, in_addr *address)
{
    return ::inet_pton(AF_INET, host.c_str(), address) == 1;
}

std::string reason(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A connection to host:port made within the deadline.
base::ScopedFd connectTo(const sockaddr_in &peer, Clock::time_point deadline, std::string *error)
{
    base::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = reason("socket");
        return fd;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            *error = reason("connect");
            return base::ScopedFd();
        }
        if (waitFor(fd.get(), POLLOUT, msLeft(deadline)) <= 0) {
            *error = "connect: no answer in time";
            return base::ScopedFd();
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
            errno = failure;
            *error = reason("connect");
            return base::ScopedFd();
        }
    }
    // The request goes as one burst; blocking writes from here on.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Reads until kReplySilenceMs of silence after the first byte, the peer's
// close, or the deadline.
void readReply(int fd, Clock::time_point deadline, std::string *reply)
{
    std::array<char, 4096> buffer;
    for (;;) {
        const int waitMs =
            reply->empty() ? msLeft(deadline) : std::min(kReplySilenceMs, msLeft(deadline));
        if (waitFor(fd, POLLIN, waitMs) <= 0)
            return;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        reply->append(buffer.data(), static_cast<size_t>(n));
    }
}

base::ScopedFd datagramSocket(const std::string &interface, std::string *error)
{
    base::ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) {
        *error = reason("socket");
        return fd;
    }
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        *error = reason("SO_BROADCAST");
        return base::ScopedFd();
    }
    if (!interface.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                                           static_cast<socklen_t>(interface.size())) != 0) {
        *error = reason("interface " + interface);
        return base::ScopedFd();
    }
    // An ephemeral port on every address: the answer is a broadcast to it.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        *error = reason("bind");
        return base::ScopedFd();
    }
    return fd;
}

int sendTo(int fd, const std::string &host, uint16_t port, const std::string &datagram,
           std::string *error)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (!host.empty() && !ipv4Address(host, &peer.sin_addr)) {
        *error = host + " is no IPv4 address";
        return kExitUsage;
    }
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&peer),
                 sizeof peer) < 0) {
        *error = reason("send");
        return kExitUnreachable;
    }
    return kExitOk;
}

}  // namespace

int exchange(const std::string &host, uint16_t port, const std::string &request,
             double timeoutSeconds, std::string *reply, std::string *error)
{
    const Clock::time_point deadline = after(timeoutSeconds);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (!ipv4Address(host, &peer.sin_addr)) {
        *error = host + " is no IPv4 address";
        return kExitUsage;
    }
    const std::string where = host + ":" + std::to_string(port);
    const base::ScopedFd fd = connectTo(peer, deadline, error);
    if (!fd.valid()) {
        *error = where + ": " + *error;
        return kExitUnreachable;
    }
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        *error = where + ": " + reason("send");
        return kExitUnreachable;
    }
    reply->clear();
    readReply(fd.get(), deadline, reply);
    if (reply->empty()) {
        *error = where + ": no reply";
        return kExitUnreachable;
    }
    return kExitOk;
}

int sendDatagram(const std::string &host, uint16_t port, const std::string &datagram,
                 const std::string &interface, std::string *error)
{
    const base::ScopedFd fd = datagramSocket(interface, error);
    if (!fd.valid())
        return kExitUnreachable;
    return sendTo(fd.get(), host, port, datagram, error);
}

int discover(uint16_t port, double waitSeconds, const std::string &interface,
             std::vector<std::string> *found, std::string *error, const std::string &stopAt)
{
    found->clear();
    const base::ScopedFd fd = datagramSocket(interface, error);
    if (!fd.valid())
        return kExitUnreachable;
    management::JsonPtr search(cJSON_CreateObject());
    cJSON_AddStringToObject(search.get(), protocol::kCommandMember, protocol::kSearchReader);
    cJSON_AddStringToObject(search.get(), protocol::kDataMember, protocol::kDiscoveryRequest);
    const management::JsonText text(cJSON_PrintUnformatted(search.get()));
    const int sent = sendTo(fd.get(), "", port, text ? text.get() : "", error);
    if (sent != kExitOk)
        return sent;

    std::vector<in_addr_t> addresses;  // host byte order, for sorting
    const Clock::time_point deadline = after(waitSeconds);
    std::array<char, 64> buffer;
    const std::string answer = protocol::kDiscoveryAnswer;
    while (waitFor(fd.get(), POLLIN, msLeft(deadline)) > 0) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&source), &length);
        if (n < 0 || answer != std::string(buffer.data(), static_cast<size_t>(n)))
            continue;
        const in_addr_t address = ntohl(source.sin_addr.s_addr);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
        std::array<char, INET_ADDRSTRLEN> shown{};
        ::inet_ntop(AF_INET, &source.sin_addr, shown.data(), shown.size());
        if (!stopAt.empty() && stopAt == shown.data())
            break;
    }
    std::sort(addresses.begin(), addresses.end());
    for (const in_addr_t address : addresses) {
        in_addr network{htonl(address)};
        std::array<char, INET_ADDRSTRLEN> shown{};
        ::inet_ntop(AF_INET, &network, shown.data(), shown.size());
        found->push_back(shown.data());
    }
    return kExitOk;
}

}  // namespace readerctl
