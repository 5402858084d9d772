#include "management/udpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "messages.h"
#include "storage/storage.h"
#include "udpserverInternal.h"

namespace udpserver {

using namespace managementText;

namespace {

int searchReader(const cJSON *data, const ManagementFiles &)
{
    return cJSON_IsString(data) && data->valuestring != nullptr &&
                   std::strcmp(data->valuestring, kDiscoveryRequest) == 0
               ? 0
               : -1;
}

// Only the device whose current IP value is "OldIP" takes the settings.
bool addressedToThisDevice(const cJSON *data, const NetSettings &current)
{
    const cJSON *oldIp = cJSON_GetObjectItem(data, managementProtocol::kOldIpMember);
    const SettingEntry &ip = current.entry[0];
    const std::string_view currentIp(ip.value, strnlen(ip.value, sizeof ip.value));
    return cJSON_IsString(oldIp) && oldIp->valuestring != nullptr &&
           std::string_view(oldIp->valuestring) == currentIp;
}

int setNetConf(const cJSON *data, const ManagementFiles &files)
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
    int (*handler)(const cJSON *data, const ManagementFiles &files);
    AfterSuccess after;
};

constexpr std::array<UdpCommand, 2> kUdpCommands = {{
    {managementProtocol::kSearchReader, 0x20, searchReader, AfterSuccess::Answer},
    {managementProtocol::kSetNetConf, 0x10, setNetConf, AfterSuccess::Restart},
}};

}  // namespace

int parse_data(const char *text, int *outcome, const ManagementFiles &files)
{
    *outcome = -1;
    const JsonPtr request(cJSON_Parse(text));
    const char *command = requestCommand(request.get());
    if (command == nullptr)
        return 0;
    for (const UdpCommand &row : kUdpCommands) {
        if (std::strcmp(command, row.name) == 0) {
            *outcome = row.handler(
                cJSON_GetObjectItem(request.get(), managementProtocol::kDataMember), files);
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
        std::perror(kUdpSocketFailed);
        base::exitFatal();
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    destination.sin_port = htons(port);
    const int on = 1;
    (void)setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    (void)sendto(sender.get(), kDiscoveryAnswer, sizeof kDiscoveryAnswer - 1, 0,
                 reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    return 0;
}

namespace {

base::ScopedFd openServerSocket()
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kPort);

    base::ScopedFd server(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!server.valid()) {
        std::perror(kUdpSocketFailed);
        base::exitFatal();
    }
    if (bind(server.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::perror(kUdpBindFailed);
        base::exitFatal();
    }
    return server;
}

}  // namespace

}  // namespace udpserver

int openUdpServer()
{
    return udpserver::openServerSocket().release();
}

void *thread_udpserver(void *arg)
{
    using namespace udpserver;
    const base::ScopedFd server =
        arg != nullptr ? base::ScopedFd(*static_cast<const int *>(arg)) : openServerSocket();
    std::array<char, kDatagramMax + 1> datagram;
    for (;;) {
        datagram.fill('\0');
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        // A longer datagram is cut to its first kDatagramMax bytes.
        if (recvfrom(server.get(), datagram.data(), kDatagramMax, 0,
                     reinterpret_cast<sockaddr *>(&sender), &length) < 0) {
            std::perror(managementText::kUdpReceiveFailed);
            base::exitFatal();
        }
        int outcome = -1;
        const int code = parse_data(datagram.data(), &outcome);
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
