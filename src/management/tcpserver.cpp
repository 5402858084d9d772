#include "management/tcpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "management/requestValues.h"
#include "messages.h"
#include "storage/storage.h"
#include "tcpserverInternal.h"

namespace tcpserver {

using namespace managementText;

// Framing --------------------------------------------------------------------------

int trecv(int fd, char *buf, size_t size, int ms)
{
    const int ready = base::waitReadable(fd, ms, kSelectFailed);
    if (ready <= 0)
        return ready;
    return static_cast<int>(recv(fd, buf, size, 0));
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait of them does
// not end before it, and never below 0.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// trecvn, and trecvnUntil when `deadline` is given.
int readRequest(int fd, char *buf, size_t size, int ms, const Clock::time_point *deadline)
{
    const int ready = deadline == nullptr
                          ? base::waitReadableNoLimit(fd, kSelectFailed)
                          : base::waitReadable(fd, msLeft(*deadline), kSelectFailed);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return kRequestOverdue;
    size_t received = 0;
    while (received < size) {
        // No wait goes past the deadline; one that ends there has not seen
        // the pause that would have ended the request.
        const int waitMs = deadline == nullptr ? ms : std::min(ms, msLeft(*deadline));
        const int n = trecv(fd, buf + received, size - received, waitMs);
        if (n == 0 && deadline != nullptr && Clock::now() >= *deadline)
            return kRequestOverdue;
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
    }
    return static_cast<int>(received);
}

}  // namespace

int trecvn(int fd, char *buf, size_t size, int ms)
{
    return readRequest(fd, buf, size, ms, nullptr);
}

int trecvnUntil(int fd, char *buf, size_t size, int ms, Clock::time_point deadline)
{
    return readRequest(fd, buf, size, ms, &deadline);
}

// Command parser ---------------------------------------------------------------------

namespace {

// A handler executes one command on its "Data" (possibly null) and returns
// the command's outcome, 0 or -1.
using CommandHandler = int (*)(const cJSON *data, CommandOutcome *out,
                               const ManagementFiles &files);

struct CommandEntry {
    const char *name;
    int code;
    CommandHandler handler;
};

// Gets every listed member of `data`, or returns false when one is missing.
template <size_t N>
bool getMembers(const cJSON *data, const std::array<const char *, N> &names,
                std::array<const cJSON *, N> *members)
{
    for (size_t i = 0; i < N; ++i) {
        (*members)[i] = cJSON_GetObjectItem(data, names[i]);
        if ((*members)[i] == nullptr)
            return false;
    }
    return true;
}

int submitSwitch(int code)
{
    ReaderCommandArgs args;
    args.action = 1;  // these requests always switch the output
    return submitReaderCommand(code, args);
}

int setReaderInfo(const cJSON *data, CommandOutcome *, const ManagementFiles &files)
{
    std::array<const cJSON *, 5> m{};
    if (!getMembers(data, managementProtocol::kReaderInfoMembers, &m))
        return -1;
    // Reply 1 means both were done. A device address that could not be stored
    // (no row 1, a read-only /etc; storage logs why) fails the command before
    // the reader is touched, so reply 0 leaves everything as it was.
    if (writeDevAddrAt(files.readerDb, requestInt(m[0])) != 0)
        return -1;
    ReaderCommandArgs args;
    args.params =
        ReaderParams{requestByte(m[1]), requestByte(m[2]), requestByte(m[3]), requestByte(m[4])};
    return submitReaderCommand(OPT_SET_READER_INFO, args);
}

int getReaderInfo(const cJSON *, CommandOutcome *out, const ManagementFiles &)
{
    return submitReaderCommand(OPT_GET_READER_INFO, ReaderCommandArgs{}, &out->params);
}

int ctrBuzzer(const cJSON *, CommandOutcome *, const ManagementFiles &)
{
    return submitSwitch(OPT_CTR_BUZZER);
}

int ctrRelay(const cJSON *, CommandOutcome *, const ManagementFiles &)
{
    return submitSwitch(OPT_CTR_RELAY);
}

int ctrLight(const cJSON *, CommandOutcome *, const ManagementFiles &)
{
    return submitSwitch(OPT_CTR_LIGHT);
}

int ctrDevice(const cJSON *data, CommandOutcome *, const ManagementFiles &)
{
    std::array<const cJSON *, 3> m{};
    if (!getMembers(data, managementProtocol::kDeviceMembers, &m))
        return -1;
    ReaderCommandArgs args;
    args.device = DeviceAction{requestByte(m[0]), requestByte(m[1]), requestByte(m[2])};
    return submitReaderCommand(OPT_CTR_DEVICE, args);
}

int setNetConf(const cJSON *data, CommandOutcome *, const ManagementFiles &files)
{
    return storeNetChange(data, files);
}

// The queries read their data in the reply step.
int queryInReply(const cJSON *, CommandOutcome *, const ManagementFiles &)
{
    return 0;
}

// Only a URL the access check can use is stored, and one that the reply to
// CMD_GetUrlAddr can carry as a JSON string (cJSON copies its bytes as they
// are, so a byte that is not UTF-8 would make the reply invalid JSON).
int setUrlAddr(const cJSON *data, CommandOutcome *, const ManagementFiles &files)
{
    if (!cJSON_IsString(data) || data->valuestring == nullptr)
        return -1;
    if (!isServiceUrl(data->valuestring)) {
        base::logPrintf(kUrlRefused);
        return -1;
    }
    if (sendsPasswordInClear(data->valuestring)) {
        base::logPrintf(kUrlPasswordRefused);
        return -1;
    }
    return writeUrlConfigAt(files.readerDb, data->valuestring) == 0 ? 0 : -1;
}

// Compared in this order; the first equal name is executed.
constexpr std::array<CommandEntry, 10> kCommandTable = {{
    {managementProtocol::kSetReaderInfo, OPT_SET_READER_INFO, setReaderInfo},
    {managementProtocol::kGetReaderInfo, OPT_GET_READER_INFO, getReaderInfo},
    {managementProtocol::kCtrBuzzer, OPT_CTR_BUZZER, ctrBuzzer},
    {managementProtocol::kCtrRelay, OPT_CTR_RELAY, ctrRelay},
    {managementProtocol::kCtrLight, OPT_CTR_LIGHT, ctrLight},
    {managementProtocol::kCtrDevice, OPT_CTR_DEVICE, ctrDevice},
    {managementProtocol::kSetNetConf, OPT_SET_NET_CONF, setNetConf},
    {managementProtocol::kGetNetConf, OPT_GET_NET_CONF, queryInReply},
    {managementProtocol::kSetUrlAddr, OPT_SET_URL, setUrlAddr},
    {managementProtocol::kGetUrlAddr, OPT_GET_URL, queryInReply},
}};

}  // namespace

int parse_data(const char *text, CommandOutcome *out, const ManagementFiles &files)
{
    *out = CommandOutcome{};
    const JsonPtr request(cJSON_Parse(text));
    const char *command = requestCommand(request.get());
    if (command == nullptr)
        return 0;
    for (const CommandEntry &entry : kCommandTable) {
        if (std::strcmp(command, entry.name) == 0) {
            out->outcome = entry.handler(
                cJSON_GetObjectItem(request.get(), managementProtocol::kDataMember), out, files);
            return entry.code;
        }
    }
    return 0;
}

// Replies -------------------------------------------------------------------------------

namespace {

// Adds `item` to `object` under `name`; `item` is released when it cannot be
// added. False when either is missing or the add failed.
bool addMember(cJSON *object, const char *name, cJSON *item)
{
    if (object == nullptr || item == nullptr) {
        cJSON_Delete(item);
        return false;
    }
    if (!cJSON_AddItemToObject(object, name, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

JsonText printReply(const JsonPtr &reply, bool complete)
{
    if (!complete)
        return nullptr;
    return JsonText(cJSON_Print(reply.get()));
}

// One send of the printed text, without its terminating zero. MSG_NOSIGNAL:
// a client that has gone makes the send fail, never ends the process.
void sendText(int fd, const JsonText &text)
{
    if (text == nullptr || send(fd, text.get(), std::strlen(text.get()), MSG_NOSIGNAL) < 0)
        base::logPrintf(kSendFailed);
}

}  // namespace

JsonText plainReplyText(int n)
{
    const JsonPtr reply(cJSON_CreateObject());
    const bool complete =
        addMember(reply.get(), managementProtocol::kResponseMember, cJSON_CreateNumber(n));
    return printReply(reply, complete);
}

JsonText readerInfoReplyText(int32_t devAddr, const ReaderParams &params)
{
    const JsonPtr reply(cJSON_CreateObject());
    cJSON *data = cJSON_CreateObject();
    const auto &names = managementProtocol::kReaderInfoMembers;
    bool complete = addMember(data, names[0], cJSON_CreateNumber(devAddr)) &&
                    addMember(data, names[1], cJSON_CreateNumber(params.tRelay)) &&
                    addMember(data, names[2], cJSON_CreateNumber(params.tLight)) &&
                    addMember(data, names[3], cJSON_CreateNumber(params.tBuzzer)) &&
                    addMember(data, names[4], cJSON_CreateNumber(params.status));
    complete = addMember(reply.get(), managementProtocol::kResponseMember, cJSON_CreateNumber(1)) &&
               complete;
    complete = addMember(reply.get(), managementProtocol::kDataMember, data) && complete;
    return printReply(reply, complete);
}

JsonText netConfReplyText(const NetSettings &settings)
{
    const JsonPtr reply(cJSON_CreateObject());
    cJSON *data = cJSON_CreateObject();
    bool complete = true;
    for (size_t i = 0; i < kNetSettingNames.size(); ++i) {
        // The record is the caller's; its values are terminated within it.
        std::array<char, sizeof settings.entry[i].value + 1> value{};
        std::memcpy(value.data(), settings.entry[i].value, sizeof settings.entry[i].value);
        complete =
            addMember(data, kNetSettingNames[i], cJSON_CreateString(value.data())) && complete;
    }
    complete = addMember(reply.get(), managementProtocol::kResponseMember, cJSON_CreateNumber(1)) &&
               complete;
    complete = addMember(reply.get(), managementProtocol::kDataMember, data) && complete;
    return printReply(reply, complete);
}

JsonText urlReplyText(const char *url)
{
    const JsonPtr reply(cJSON_CreateObject());
    bool complete =
        addMember(reply.get(), managementProtocol::kResponseMember, cJSON_CreateNumber(1));
    complete = addMember(reply.get(), managementProtocol::kDataMember, cJSON_CreateString(url)) &&
               complete;
    return printReply(reply, complete);
}

int response(int fd, int n)
{
    sendText(fd, plainReplyText(n));
    return 0;
}

JsonText queryReplyText(int code, const ReaderParams &params, const ManagementFiles &files)
{
    switch (code) {
    case OPT_GET_READER_INFO: {
        int32_t devAddr = 0;
        if (readDevAddrAt(files.readerDb, &devAddr) != 0)
            devAddr = 0;  // still a data reply
        return readerInfoReplyText(devAddr, params);
    }
    case OPT_GET_NET_CONF: {
        NetSettings settings{};
        if (readNetConfigAt(files.netConfig, &settings) != 0)
            return plainReplyText(0);
        return netConfReplyText(settings);
    }
    case OPT_GET_URL: {
        std::array<char, 1024> url{};
        if (readUrlConfigAt(files.readerDb, url.data(), url.size()) != 0)
            return plainReplyText(0);
        url.back() = '\0';
        return urlReplyText(url.data());
    }
    default:
        return plainReplyText(0);
    }
}

int response_info(int fd, int code, const ReaderParams &params, const ManagementFiles &files)
{
    sendText(fd, queryReplyText(code, params, files));
    return 0;
}

// Connection -----------------------------------------------------------------------------

namespace {

enum class AfterReply { Continue, Restart };

// Sends the reply that the outcome code and outcome select.
AfterReply reply(int fd, int code, const CommandOutcome &out, const ManagementFiles &files)
{
    switch (code) {
    case OPT_SET_READER_INFO:
    case OPT_CTR_BUZZER:
    case OPT_CTR_RELAY:
    case OPT_CTR_LIGHT:
    case OPT_CTR_DEVICE:
    case OPT_SET_URL:
        response(fd, out.outcome == 0 ? 1 : 0);
        return AfterReply::Continue;
    case OPT_GET_READER_INFO:
        if (out.outcome == 0)
            response_info(fd, code, out.params, files);
        else
            response(fd, 0);
        return AfterReply::Continue;
    case OPT_SET_NET_CONF:
        response(fd, out.outcome == 0 ? 1 : 0);
        return out.outcome == 0 ? AfterReply::Restart : AfterReply::Continue;
    case OPT_GET_NET_CONF:
    case OPT_GET_URL:
        response_info(fd, code, out.params, files);
        return AfterReply::Continue;
    default:
        response(fd, 0);
        return AfterReply::Continue;
    }
}

// The peer's address as text, or "unknown" when it has none (not IPv4).
void peerAddress(int fd, std::array<char, INET_ADDRSTRLEN> *address)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET ||
        inet_ntop(AF_INET, &peer.sin_addr, address->data(), address->size()) == nullptr)
        std::snprintf(address->data(), address->size(), "unknown");
}

}  // namespace

void serveClient(int fd, const ManagementFiles &files, RestartFn restart,
                 std::chrono::milliseconds requestBound)
{
    std::array<char, kRequestMax + 1> request;
    Clock::time_point deadline = Clock::now() + requestBound;
    for (;;) {
        request.fill('\0');
        const int received = trecvnUntil(fd, request.data(), kRequestMax, kBurstPauseMs, deadline);
        if (received == kRequestOverdue) {
            std::array<char, INET_ADDRSTRLEN> address{};
            peerAddress(fd, &address);
            base::logPrintf(kClientDropped, address.data(),
                            std::chrono::duration<double>(requestBound).count());
            return;
        }
        if (received <= 0)
            return;
        base::logPrintf(kRequestEcho, request.data());
        CommandOutcome out;
        const int code = parse_data(request.data(), &out, files);
        const AfterReply after = reply(fd, code, out, files);
        deadline = Clock::now() + requestBound;
        if (after == AfterReply::Restart) {
            usleep(kRestartDelayUs);
            restart();
        }
    }
}

int enableKeepalive(int fd, const KeepaliveTimes &times)
{
    const int on = 1;
    const unsigned int userTimeoutMs =
        static_cast<unsigned int>(times.idleSeconds + times.intervalSeconds * times.probes) * 1000u;
    int failed = 0;
    failed |= setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    failed |=
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &times.idleSeconds, sizeof times.idleSeconds);
    failed |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &times.intervalSeconds,
                         sizeof times.intervalSeconds);
    failed |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &times.probes, sizeof times.probes);
    failed |= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
    return failed != 0 ? -1 : 0;
}

namespace {

base::ScopedFd openListener()
{
    base::ScopedFd listener(socket(AF_INET, SOCK_STREAM, 0));
    if (!listener.valid()) {
        std::perror(kTcpSocketFailed);
        base::exitFatal();
    }
    const int on = 1;
    (void)setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kPort);
    if (bind(listener.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        base::logPrintf(kTcpBindFailed);
        base::exitFatal();
    }
    if (listen(listener.get(), kBacklog) != 0) {
        base::logPrintf(kTcpListenFailed);
        base::exitFatal();
    }
    return listener;
}

// Errors that Linux's accept passes on from a connection that failed while
// it waited in the queue; they concern that one connection, not the
// listening socket, so the server takes the next one.
bool connectionFailedInQueue(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Errors of accept that say the process or the system is short of
// descriptors or memory for the next connection. The listening socket is
// sound and the connection waits in the listen queue, so the server pauses
// and tries again instead of ending the daemon, and with it the card flow.
bool shortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The log of one spell of accepts failing for want of resources: a line when
// it starts, one a minute while it lasts, and one when a connection is
// accepted again, never one per attempt (two a second).
class ShortSpell {
public:
    void failed(int error)
    {
        const Clock::time_point now = Clock::now();
        ++failures_;
        if (failures_ == 1) {
            base::logPrintf(kAcceptShort, std::strerror(error),
                            std::chrono::duration<double>(kAcceptPause).count());
            lastLine_ = now;
        } else if (now - lastLine_ >= kAcceptReminder) {
            base::logPrintf(kAcceptStillShort, std::strerror(error), failures_);
            lastLine_ = now;
        }
    }
    void accepted() const
    {
        if (failures_ > 0)
            base::logPrintf(kAcceptAgain, failures_);
    }

private:
    unsigned long failures_ = 0;
    Clock::time_point lastLine_;
};

base::ScopedFd acceptClient(int listener, sockaddr_in *peer)
{
    ShortSpell spell;
    for (;;) {
        socklen_t length = sizeof *peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr *>(peer), &length);
        if (fd >= 0) {
            spell.accepted();
            return base::ScopedFd(fd);
        }
        const int error = errno;
        if (connectionFailedInQueue(error))
            continue;
        if (!shortOfResources(error)) {
            base::logPrintf(kTcpAcceptFailed);
            base::exitFatal();
        }
        spell.failed(error);
        std::this_thread::sleep_for(kAcceptPause);
    }
}

}  // namespace

void serveNextClient(int listener, const ManagementFiles &files, RestartFn restart,
                     std::chrono::milliseconds requestBound)
{
    sockaddr_in peer{};
    const base::ScopedFd client = acceptClient(listener, &peer);
    (void)enableKeepalive(client.get());
    std::array<char, INET_ADDRSTRLEN> address{};
    inet_ntop(AF_INET, &peer.sin_addr, address.data(), address.size());
    base::logPrintf(kClientConnected, address.data());
    serveClient(client.get(), files, restart, requestBound);
}

}  // namespace tcpserver

void *thread_tcpserver(void *)
{
    using namespace tcpserver;
    const base::ScopedFd listener = openListener();
    for (;;)
        serveNextClient(listener.get());
}
