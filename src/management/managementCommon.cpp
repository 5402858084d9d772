#include "managementCommon.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "management/protocol.h"
#include "management/requestValues.h"
#include "management/switches.h"
#include "messages.h"
#include "storage/events.h"

namespace management {

const char *requestCommand(const cJSON *request)
{
    const cJSON *command = cJSON_GetObjectItem(request, kCommandMember);
    return cJSON_IsString(command) ? command->valuestring : nullptr;
}

int32_t requestInt(const cJSON *member)
{
    if (cJSON_IsTrue(member))
        return 1;
    if (!cJSON_IsNumber(member))
        return 0;
    const double value = member->valuedouble;
    if (std::isnan(value))
        return 0;
    // Converting a double outside the target range is undefined; clamp first.
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);  // drops the fraction, toward zero
}

uint8_t requestByte(const cJSON *member)
{
    return static_cast<uint8_t>(static_cast<uint32_t>(requestInt(member)) & 0xFFu);
}

namespace {

// What a value of entry i must be. Every value a rule lets through fits any
// entry's line: 17 characters at most, so with the longest key a read keeps
// (31) the line "key=value\n" is 50 bytes, within the file's 63.
struct NetValueRule {
    bool (*accepts)(const char *text);
    const char *what;  // for the log line of a refused value
};

constexpr std::array<NetValueRule, storage::kNetSettingCount> kNetValueRules = {{
    {isDottedIpv4, kIpv4Rule},
    {isDottedIpv4, kIpv4Rule},
    {isDottedIpv4, kIpv4Rule},
    {isDottedIpv4, kIpv4Rule},
    {isMacAddress, kMacRule},
}};

}  // namespace

int applyNetMembers(const cJSON *data, storage::NetSettings *settings)
{
    // All members are checked before any value changes, so a refused request
    // leaves the record as read.
    std::array<const char *, storage::kNetSettingNames.size()> values{};
    for (size_t i = 0; i < storage::kNetSettingNames.size(); ++i) {
        const cJSON *member = cJSON_GetObjectItem(data, storage::kNetSettingNames[i]);
        if (!cJSON_IsString(member) || member->valuestring == nullptr)
            return -1;
        values[i] = member->valuestring;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i][0] != '\0' && !kNetValueRules[i].accepts(values[i])) {
            base::log<kNetValueRefused>(storage::kNetSettingNames[i], kNetValueRules[i].what);
            return -1;
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i][0] == '\0')
            continue;
        storage::SettingEntry &entry = settings->entry[i];
        std::memset(entry.value, 0, sizeof entry.value);
        std::memcpy(entry.value, values[i], std::strlen(values[i]));
    }
    return 0;
}

int storeNetChange(const cJSON *data, const base::Paths &files, NetChangeCheck accept)
{
    if (data == nullptr)
        return -1;
    storage::NetSettings settings{};
    if (storage::readNetConfig(files.netConfig, &settings) != 0)
        return -1;
    if (accept != nullptr && !accept(data, settings))
        return -1;
    if (applyNetMembers(data, &settings) != 0)
        return -1;
    return storage::writeNetConfig(files.netConfig, &settings) == 0 ? 0 : -1;
}

void recordCommandEvents(const char *command, const char *peer, const char *server,
                         const char *setting, bool done, const char *client)
{
    storage::Event event;
    event.kind = storage::EventKind::management;
    storage::setEventText(event.subject, command);
    storage::setEventText(event.source, peer);
    if (client != nullptr)
        storage::setEventText(event.client, client);
    storage::recordEvent(event);
    if (setting == nullptr || !done)
        return;
    storage::Event changed;
    changed.kind = storage::EventKind::settingsChanged;
    storage::setEventText(changed.subject, setting);
    storage::setEventText(changed.source, server);
    storage::recordEvent(changed);
}

namespace {

Switches current;

}  // namespace

void setSwitches(const Switches &switches)
{
    current = switches;
}

const Switches &switches()
{
    return current;
}

void restartBoard()
{
    const int ignored = std::system(kRebootCommand);
    (void)ignored;
}

}  // namespace management
