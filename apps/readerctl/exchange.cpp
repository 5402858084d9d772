// The reader's two ports as a client sees them: one request per connection
// burst on TCP, the search and the network change as datagrams on UDP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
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
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "management/protocol.h"
#include "readerctl.h"
#include "socketParts.h"

namespace readerctl {

namespace protocol = management;

// Taken once at the start of an operation and handed down, so that the steps under it share one
// time budget: a connect that uses 2 of 5 seconds leaves 3 for the reply.
Clock::time_point after(double seconds)
{
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int msLeft(Clock::time_point deadline)
{
    // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0, and a wait would end
    // before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives 0, which makes poll only look at what is ready now; a negative
    // value would make it wait without limit.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Waits for `events` on `fd` at most `ms`; 1 ready, 0 time out, -1 error.
int waitFor(int fd, short events, int ms)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int n = ::poll(&entry, 1, ms);
        // A signal is no failure, so the wait starts again. A positive result may also stand for
        // an error or a hang-up on the socket, which the caller learns from its next call on it.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool ipv4Address(const std::string &host, in_addr *address)
{
    // Takes dotted decimal only and looks up no names; the address is stored in network byte
    // order.
    return ::inet_pton(AF_INET, host.c_str(), address) == 1;
}

// Fills `*peer` without opening a socket, so a mistyped host ends as a usage error before anything
// goes on the network.
bool readerAt(const std::string &host, uint16_t port, sockaddr_in *peer, std::string *error)
{
    *peer = sockaddr_in{};
    peer->sin_family = AF_INET;
    peer->sin_port = htons(port);
    if (ipv4Address(host, &peer->sin_addr))
        return true;
    *error = host + " is no IPv4 address";
    return false;
}

std::string reason(const std::string &what)
{
    // Reads errno, so it must be called straight after the failed call, before another one can
    // change it.
    return what + ": " + std::strerror(errno);
}

// A connection to host:port made within the deadline.
base::ScopedFd connectTo(const sockaddr_in &peer, Clock::time_point deadline, std::string *error)
{
    // Non-blocking, so that connect returns at once and waitFor bounds the attempt by the deadline
    // instead of the kernel's own, much longer, time out.
    base::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = reason("socket");
        return fd;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        // EINPROGRESS is the normal course here: the handshake goes on and the socket turns
        // writable when it ends, either way.
        if (errno != EINPROGRESS) {
            *error = reason("connect");
            return base::ScopedFd();
        }
        if (waitFor(fd.get(), POLLOUT, msLeft(deadline)) <= 0) {
            *error = "connect: no answer in time";
            return base::ScopedFd();
        }
        // Writable says only that the attempt is over. SO_ERROR tells how it ended, and a failure
        // such as ECONNREFUSED is put into errno because reason() reads it there.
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

namespace {

// Reads until kReplySilenceMs of silence after the first byte, the peer's
// close, or the deadline.
void readReply(int fd, Clock::time_point deadline, std::string *reply)
{
    std::array<char, 4096> buffer;
    for (;;) {
        // The first byte may take all the time that is left. After it a pause of kReplySilenceMs
        // ends the reply, cut short when the deadline is nearer: with 50 ms left the wait is at
        // most 50 ms.
        const int waitMs =
            reply->empty() ? msLeft(deadline) : std::min(kReplySilenceMs, msLeft(deadline));
        if (waitFor(fd, POLLIN, waitMs) <= 0)
            return;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero is the peer's close and a negative count an error. Both end the reading and keep
        // what has come so far; nothing here judges whether the reply is whole.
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
    // Without this option the kernel refuses to send to the broadcast address (EACCES).
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        *error = reason("SO_BROADCAST");
        return base::ScopedFd();
    }
    // Ties sending and receiving to one interface; with an empty name the routing table picks the
    // way out.
    if (!interface.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                                           static_cast<socklen_t>(interface.size())) != 0) {
        *error = reason("interface " + interface);
        return base::ScopedFd();
    }
    // An ephemeral port on every address: the answer is a broadcast to it.
    sockaddr_in local{};
    // The port stays 0, so the kernel chooses a free one; discover asks for it afterwards with
    // getsockname.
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
    // Success means that the datagram left this process, not that a reader got it.
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&peer),
                 sizeof peer) < 0) {
        *error = reason("send");
        return kExitUnreachable;
    }
    return kExitOk;
}

std::string dotted(in_addr address)
{
    std::array<char, INET_ADDRSTRLEN> shown{};
    ::inet_ntop(AF_INET, &address, shown.data(), shown.size());
    return shown.data();
}

// The frames of the search's answers, for their source MACs: a packet
// socket of IPv4 datagrams as they arrive (on `interface` when given).
// Invalid when the process may not open one (it needs CAP_NET_RAW): then
// the answers are only counted.
base::ScopedFd answerFrames(const std::string &interface)
{
    // SOCK_DGRAM takes the link header off, so a packet starts at its IP header and the MAC comes
    // in the sender's address. Non-blocking, because readAnswerFrames reads until nothing is
    // waiting.
    base::ScopedFd fd(
        ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP)));
    // Left unbound, the socket sees the IPv4 frames of every interface.
    if (!fd.valid() || interface.empty())
        return fd;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_IP);
    local.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    // Index 0 means an unknown name and must not reach bind, where 0 stands for any interface.
    if (local.sll_ifindex == 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return base::ScopedFd();
    return fd;
}

// Reads every frame waiting on `frames` and adds each that carries an
// answer to `port` (ours) to `answers`, with its source MAC.
void readAnswerFrames(int frames, uint16_t port, std::vector<SearchAnswer> *answers)
{
    const std::string answer = protocol::kDiscoveryAnswer;
    std::array<unsigned char, 2048> packet;
    for (;;) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(frames, packet.data(), packet.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            return;  // nothing more waiting (EAGAIN), or the socket failed
        const auto size = static_cast<size_t>(n);
        // Frames this host sent show up here too and are passed over, as are senders without a
        // 6-byte MAC, packets shorter than the smallest IPv4 header (20 bytes) and anything but
        // UDP.
        if (from.sll_pkttype == PACKET_OUTGOING || from.sll_halen != 6 || size < 20 ||
            (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP)
            continue;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and
        // options make it longer. The UDP header of 8 bytes must fit behind it before its fields
        // are read.
        const size_t header = (packet[0] & 0x0Fu) * 4u;
        if (header < 20 || size < header + 8)
            continue;
        const unsigned char *udp = packet.data() + header;
        // Big-endian, and the 8 header bytes are counted in it: a length of 20 leaves 12 bytes of
        // payload. The payload's end is taken from here and not from `size`, since short Ethernet
        // frames are padded and the padding would spoil the comparison.
        const size_t udpLength = (size_t{udp[4]} << 8) | udp[5];
        const uint16_t toPort = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
        if (toPort != port || udpLength < 8 || header + udpLength > size ||
            answer != std::string(reinterpret_cast<const char *>(udp + 8), udpLength - 8))
            continue;
        in_addr source{};
        // The source address is at byte 12 of the IP header, already in network byte order; copied
        // because the buffer need not be aligned for an in_addr.
        std::memcpy(&source, packet.data() + 12, sizeof source);
        // Six pairs of digits and five colons are 17 characters, and one more for the closing
        // zero.
        std::array<char, 18> mac{};
        std::snprintf(mac.data(), mac.size(), "%02x:%02x:%02x:%02x:%02x:%02x", from.sll_addr[0],
                      from.sll_addr[1], from.sll_addr[2], from.sll_addr[3], from.sll_addr[4],
                      from.sll_addr[5]);
        // Added even when the address is there already: two MACs behind one address are what the
        // conflict search looks for.
        answers->push_back(SearchAnswer{dotted(source), mac.data()});
    }
}

}  // namespace

int exchange(const std::string &host, uint16_t port, const std::string &request,
             double timeoutSeconds, std::string *reply, std::string *error)
{
    // One deadline for connecting and for reading the reply.
    const Clock::time_point deadline = after(timeoutSeconds);
    sockaddr_in peer;
    if (!readerAt(host, port, &peer, error))
        return kExitUsage;
    const std::string where = host + ":" + std::to_string(port);
    const base::ScopedFd fd = connectTo(peer, deadline, error);
    if (!fd.valid()) {
        *error = where + ": " + *error;
        return kExitUnreachable;
    }
    // MSG_NOSIGNAL turns a connection closed by the reader into an EPIPE error; otherwise SIGPIPE
    // would end the process. Anything less than the whole request counts as a failure.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        *error = where + ": " + reason("send");
        return kExitUnreachable;
    }
    // Must be empty before readReply, which takes an empty string to mean that the first byte is
    // still awaited.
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
    // kExitOk from here says only that the datagram was sent; no answer is waited for.
    const base::ScopedFd fd = datagramSocket(interface, error);
    if (!fd.valid())
        return kExitUnreachable;
    return sendTo(fd.get(), host, port, datagram, error);
}

// Sends one broadcast search and collects the answers until the wait is over or `stopAt` has
// answered. `*found` gets each address once, in numeric order. A null `conflicts` spares the
// packet socket, and with it the need for its privilege.
int discover(uint16_t port, double waitSeconds, const std::string &interface,
             std::vector<std::string> *found, std::string *error, const std::string &stopAt,
             std::vector<AddressConflict> *conflicts)
{
    found->clear();
    const base::ScopedFd fd = datagramSocket(interface, error);
    if (!fd.valid())
        return kExitUnreachable;
    // Opened before the search goes, so that it sees every answer's frame.
    const base::ScopedFd frames = conflicts != nullptr ? answerFrames(interface) : base::ScopedFd();
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0) {
        *error = reason("getsockname");
        return kExitUnreachable;
    }
    // The answers come to this port, and readAnswerFrames tells them by it from the other IPv4
    // traffic the packet socket sees.
    const uint16_t ourPort = ntohs(bound.sin_port);
    std::vector<SearchAnswer> counted;  // from the datagram socket: no MAC
    std::vector<SearchAnswer> framed;   // from the packet socket: with the MAC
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
    // The deadline is fixed before the loop, so unrelated datagrams cannot stretch the wait.
    while (waitFor(fd.get(), POLLIN, msLeft(deadline)) > 0) {
        // Emptied on every turn, since all IPv4 traffic queues up on that socket and a full queue
        // drops frames.
        if (frames.valid())
            readAnswerFrames(frames.get(), ourPort, &framed);
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&source), &length);
        if (n < 0 || answer != std::string(buffer.data(), static_cast<size_t>(n)))
            continue;
        const in_addr_t address = ntohl(source.sin_addr.s_addr);
        // Two readers set to the same address make one entry here but two in `counted`.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
        counted.push_back(SearchAnswer{dotted(source.sin_addr), ""});
        if (!stopAt.empty() && stopAt == counted.back().address)
            break;
    }
    std::sort(addresses.begin(), addresses.end());
    for (const in_addr_t address : addresses) {
        in_addr network{htonl(address)};
        std::array<char, INET_ADDRSTRLEN> shown{};
        ::inet_ntop(AF_INET, &network, shown.data(), shown.size());
        found->push_back(shown.data());
    }
    if (conflicts != nullptr) {
        // The frames when they were seen (every answer's frame came before
        // its datagram was read), else the datagrams alone; by address.
        if (frames.valid())
            readAnswerFrames(frames.get(), ourPort, &framed);
        // One source or the other, never both: an answer seen on both sockets would otherwise
        // count twice.
        std::vector<SearchAnswer> answers = frames.valid() ? framed : counted;
        // Stable, so that answers from the same address stay in the order they arrived. The
        // addresses are text here and are turned back into numbers to compare.
        std::stable_sort(answers.begin(), answers.end(),
                         [](const SearchAnswer &a, const SearchAnswer &b) {
                             in_addr x{}, y{};
                             ::inet_pton(AF_INET, a.address.c_str(), &x);
                             ::inet_pton(AF_INET, b.address.c_str(), &y);
                             return ntohl(x.s_addr) < ntohl(y.s_addr);
                         });
        *conflicts = addressConflicts(answers);
    }
    return kExitOk;
}

}  // namespace readerctl
