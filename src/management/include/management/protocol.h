// The management protocol as both its ends speak it: ports, framing, command
// names, member names and the discovery texts. The servers (tcpserver,
// udpserver) and the management tool (apps/readerctl) take them from here.
// The network setting members are storage's kNetSettingNames.
#pragma once

#include <array>
#include <cstdint>

namespace management {

// Discovery and the UDP network change on one port, the command server on
// the other.
inline constexpr uint16_t kUdpPort = 8000;
inline constexpr uint16_t kTcpPort = 8001;

// A request on TCP has no delimiter: it ends at the first pause this long.
// So does a reply, which is sent without a terminating zero.
inline constexpr int kBurstPauseMs = 200;

// The request envelope {"Command": ..., "Data": ...} and the reply
// {"response": 1|0, "Data": ...}.
inline constexpr char kCommandMember[] = "Command";
inline constexpr char kDataMember[] = "Data";
inline constexpr char kResponseMember[] = "response";

// Commands of the command server (TCP).
inline constexpr char kSetReaderInfo[] = "CMD_SetReaderInfo";
inline constexpr char kGetReaderInfo[] = "CMD_GetReaderInfo";
inline constexpr char kCtrBuzzer[] = "CMD_CtrBuzzer";
inline constexpr char kCtrRelay[] = "CMD_CtrRelay";
inline constexpr char kCtrLight[] = "CMD_CtrLight";
inline constexpr char kCtrDevice[] = "CMD_CtrDevice";
inline constexpr char kSetNetConf[] = "CMD_SetNetConf";  // also on UDP
inline constexpr char kGetNetConf[] = "CMD_GetNetConf";
inline constexpr char kSetUrlAddr[] = "CMD_SetUrlAddr";
inline constexpr char kGetUrlAddr[] = "CMD_GetUrlAddr";
// The device's health and its stored events; older tools never send them.
inline constexpr char kGetStatus[] = "CMD_GetStatus";
inline constexpr char kGetEvents[] = "CMD_GetEvents";
// The offline cache: what it holds, and forgetting every card.
inline constexpr char kGetOfflineCache[] = "CMD_GetOfflineCache";
inline constexpr char kClearOfflineCache[] = "CMD_ClearOfflineCache";
// Of the discovery server (UDP).
inline constexpr char kSearchReader[] = "CMD_SearchReader";

// "Data" members of CMD_SetReaderInfo and of the reply to CMD_GetReaderInfo,
// in this order: device address, then the reader's four parameters.
inline constexpr std::array<const char *, 5> kReaderInfoMembers = {"devAddr", "tRelay", "tLight",
                                                                   "tBuzzer", "Status"};
// "Data" members of CMD_CtrDevice.
inline constexpr std::array<const char *, 3> kDeviceMembers = {"Light", "Buzzer", "Relay"};
// "Data" members of CMD_GetEvents: the events after seq After, at most Max
// of them (and never more than kEventsPageMax), oldest first.
inline constexpr char kAfterMember[] = "After";
inline constexpr char kMaxMember[] = "Max";
inline constexpr int kEventsPageMax = 100;
// "Data" member of CMD_GetOfflineCache: true lists the remembered cards too
// (the most recently granted first, at most kOfflineCardsListed).
inline constexpr char kCardsMember[] = "Cards";
inline constexpr int kOfflineCardsListed = 1000;
// The member of a UDP CMD_SetNetConf that names the device by its current IP.
inline constexpr char kOldIpMember[] = "OldIP";

// Discovery request payload ("Data") and the answer, sent without its zero.
inline constexpr char kDiscoveryRequest[] = "RevEdizar Request";
inline constexpr char kDiscoveryAnswer[] = "RevEdizar Response";

}  // namespace management
