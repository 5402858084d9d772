// What the command server and the discovery server share: owners for the
// cJSON resources they use, the member rules of the management request
// envelope, the network change and the board restart. The files they work
// on are the base::Paths their thread entries are given. Descriptors, the
// log and the fatal exit come from base/base.h.
#pragma once

#include <cJSON.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "base/base.h"
#include "management/jsonOwners.h"
#include "storage/storage.h"

namespace management {

// Owners ----------------------------------------------------------------------------

// JsonPtr and JsonText: management/jsonOwners.h.

// Member rules --------------------------------------------------------------------

// The string of the request's "Command" member (name matched without regard
// to letter case, first match), or nullptr when the text has none.
const char *requestCommand(const cJSON *request);

// A numeric member as a signed 32-bit integer: a number with its fraction
// dropped (toward zero), saturated at the 32-bit limits when it lies outside
// them; true 1; every other type 0. `member` must not be null.
int32_t requestInt(const cJSON *member);

// The low 8 bits of requestInt.
uint8_t requestByte(const cJSON *member);

// Network settings ------------------------------------------------------------------

// Puts the string members named by kNetSettingNames ("IP", "Mask", "Gateway",
// "DNS", "MAC") of `data` into the values of entries 0 to 4; an empty string
// leaves its value as it is, keys are never touched. Returns -1 and changes
// nothing when a member is missing or not a string, or when a value that is
// not empty breaks its rule (requestValues.h): a dotted IPv4 address for IP,
// Mask, Gateway and DNS, a MAC address for MAC. The first member refused for
// its value is logged by name ("CMD_SetNetConf refused: DNS is not a dotted
// IPv4 address"), never with the value.
int applyNetMembers(const cJSON *data, storage::NetSettings *settings);

// Decides on the settings as read whether a network change may be stored.
using NetChangeCheck = bool (*)(const cJSON *data, const storage::NetSettings &current);

// The network change both servers make: reads the settings file of `files`,
// lets `accept` (when given) refuse the change on what the file holds, puts
// the members of `data` in (applyNetMembers) and writes the file back.
// Returns 0, or -1 when `data` is null, a step fails or `accept` refuses; the
// file is then left as it was.
int storeNetChange(const cJSON *data, const base::Paths &files, NetChangeCheck accept = nullptr);

// Audit ---------------------------------------------------------------------------

// Hands the event log a management event (the command and who sent it:
// `peer`, the address) and, when `setting` is given and the command was
// done, a settings_changed event (the setting, and `server`, "tcp" or
// "udp", "tls"). `client`, when given, is the subject of the client's
// certificate that the management event carries. Never waits for the disk.
void recordCommandEvents(const char *command, const char *peer, const char *server,
                         const char *setting, bool done, const char *client = nullptr);

// Board restart ---------------------------------------------------------------------

// Pause between the reply to a stored network change and the restart.
inline constexpr useconds_t kRestartDelayUs = 50000;

// Runs the shell command "reboot"; its result is not examined.
void restartBoard();
using RestartFn = void (*)();

}  // namespace management
