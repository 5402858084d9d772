#include "management/udpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "management/switches.h"
#include "messages.h"
#include "storage/storage.h"
#include "udpserverInternal.h"

namespace management {

namespace {

int searchReader(const cJSON *data, const base::Paths &)
{
    return cJSON_IsString(data) && data->valuestring != nullptr &&
                   std::strcmp(data->valuestring, kDiscoveryRequest) == 0
               ? 0
               : -1;
}

// Only the device whose current IP value is "OldIP" takes the settings.
bool addressedToThisDevice(const cJSON *data, const storage::NetSettings &current)
{
    const cJSON *oldIp = cJSON_GetObjectItem(data, kOldIpMember);
    const storage::SettingEntry &ip = current.entry[0];
    const std::string_view currentIp(ip.value, strnlen(ip.value, sizeof ip.value));
    return cJSON_IsString(oldIp) && oldIp->valuestring != nullptr &&
           std::string_view(oldIp->valuestring) == currentIp;
}

int setNetConf(const cJSON *data, const base::Paths &files)
{
    return storeNetChange(data, files, addressedToThisDevice);
}

}  // namespace

namespace {

// One row is the whole request: its name, the code the parser hands back
// for it (0x10 is the command server's code for the same command), its
// handler (0 or -1), and what the receive loop does after a success.
struct UdpCommand {
    const char *name;
    int code;
    int (*handler)(const cJSON *data, const base::Paths &files);
    AfterSuccess after;
};

constexpr std::array<UdpCommand, 2> kUdpCommands = {{
    {kSearchReader, 0x20, searchReader, AfterSuccess::Answer},
    {kSetNetConf, 0x10, setNetConf, AfterSuccess::Restart},
}};

// Whether a switch of [management] has turned the command of `code` off
// (row `index`). Its line comes once a minute at most: anyone on the LAN
// can send these.
bool switchedOff(size_t index, int code)
{
    const Switches &on = switches();
    const char *name = code == 0x20 ? "discovery" : "udp_set_net";
    if (code == 0x20 ? on.discovery : on.udpSetNet)
        return false;
    static std::array<std::chrono::steady_clock::time_point, kUdpCommands.size()> lastLine{};
    static std::array<bool, kUdpCommands.size()> logged{};
    const auto now = std::chrono::steady_clock::now();
    if (!logged[index] || now - lastLine[index] >= std::chrono::minutes(1)) {
        base::log<kUdpCommandOff>(kUdpCommands[index].name, name);
        logged[index] = true;
        lastLine[index] = now;
    }
    return true;
}

}  // namespace

int parse_data(const char *text, int *outcome, const base::Paths &files)
{
    *outcome = -1;
    const JsonPtr request(cJSON_Parse(text));
    const char *command = requestCommand(request.get());
    if (command == nullptr)
        return 0;
    for (size_t i = 0; i < kUdpCommands.size(); ++i) {
        const UdpCommand &row = kUdpCommands[i];
        if (std::strcmp(command, row.name) == 0) {
            if (switchedOff(i, row.code))
                return row.code;  // outcome -1: nothing done, nothing sent
            *outcome = row.handler(cJSON_GetObjectItem(request.get(), kDataMember), files);
            return row.code;
        }
    }
    return 0;
}

AfterSuccess afterSuccess(int code)
{
    for (const UdpCommand &row : kUdpCommands) {
        if (row.code == code)
            return row.after;
    }
    return AfterSuccess::Nothing;
}

int sendBroadcase(uint16_t port)
{
    const base::ScopedFd sender(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!sender.valid()) {
        base::logSystemError(kUdpSocketFailed);
        base::exitFatal();
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    destination.sin_port = htons(port);
    const int on = 1;
    (void)setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const ssize_t sent =
        sendto(sender.get(), kDiscoveryAnswer, sizeof kDiscoveryAnswer - 1, 0,
               reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    // The answer goes or not as before, and the return stays 0; a failure
    // is told, once a minute at most, as anyone on the LAN can ask.
    if (sent != static_cast<ssize_t>(sizeof kDiscoveryAnswer - 1)) {
        const int why = sent < 0 ? errno : EMSGSIZE;
        static bool told = false;
        static std::chrono::steady_clock::time_point lastTold;
        const auto now = std::chrono::steady_clock::now();
        if (!told || now - lastTold >= std::chrono::minutes(1)) {
            base::log<kDiscoveryAnswerNotSent>(std::strerror(why));
            told = true;
            lastTold = now;
        }
    }
    return 0;
}

namespace {

base::ScopedFd openServerSocket()
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kUdpPort);

    base::ScopedFd server(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!server.valid()) {
        base::logSystemError(kUdpSocketFailed);
        base::exitFatal();
    }
    if (bind(server.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        base::logSystemError(kUdpBindFailed);
        base::exitFatal();
    }
    return server;
}

}  // namespace

int openUdpServer()
{
    return openServerSocket().release();
}

void *thread_udpserver(void *arg)
{
    const ServerStart &start = *static_cast<const ServerStart *>(arg);
    const base::Paths &files = *start.files;
    const base::ScopedFd server(start.socket);
    std::array<char, kDatagramMax + 1> datagram;
    for (;;) {
        datagram.fill('\0');
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        // A longer datagram is cut to its first kDatagramMax bytes.
        if (recvfrom(server.get(), datagram.data(), kDatagramMax, 0,
                     reinterpret_cast<sockaddr *>(&sender), &length) < 0) {
            base::logSystemError(kUdpReceiveFailed);
            base::exitFatal();
        }
        int outcome = -1;
        const int code = parse_data(datagram.data(), &outcome, files);
        // A broadcast change is for one device of the LAN: only the one that
        // took it notes it.
        if (code == 0x10 && outcome == 0) {
            std::array<char, INET_ADDRSTRLEN> address{};
            inet_ntop(AF_INET, &sender.sin_addr, address.data(), address.size());
            recordCommandEvents(kSetNetConf, address.data(), "udp", "network", true);
        }
        if (outcome != 0)
            continue;
        switch (afterSuccess(code)) {
        case AfterSuccess::Answer:
            sendBroadcase(ntohs(sender.sin_port));
            break;
        case AfterSuccess::Restart:
            usleep(kRestartDelayUs);
            restartBoard();
            break;
        case AfterSuccess::Nothing:
            break;
        }
    }
}

}  // namespace management
