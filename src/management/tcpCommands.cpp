#include "tcpCommands.h"

#include <array>
#include <cstring>

#include "management/protocol.h"
#include "management/requestValues.h"
#include "messages.h"
#include "storage/storage.h"
#include "tcpFraming.h"

namespace management {

namespace {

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

// Replies of a handler ----------------------------------------------------------------

// Reply 1 for outcome 0, else reply 0.
CommandReply done(int outcome)
{
    CommandReply reply;
    reply.response = outcome == 0 ? 1 : 0;
    return reply;
}

// Reply 1 with `data`; data that could not be composed (null) makes the
// reply's text fail to compose, never a reply without it.
CommandReply withData(JsonPtr data)
{
    CommandReply reply;
    reply.response = 1;
    reply.data = std::move(data);
    return reply;
}

JsonPtr complete(JsonPtr data, bool allAdded)
{
    return allAdded ? std::move(data) : nullptr;
}

JsonPtr readerInfoData(int32_t devAddr, const state::ReaderParams &params)
{
    JsonPtr data(cJSON_CreateObject());
    const auto &names = kReaderInfoMembers;
    const bool added = addMember(data.get(), names[0], cJSON_CreateNumber(devAddr)) &&
                       addMember(data.get(), names[1], cJSON_CreateNumber(params.tRelay)) &&
                       addMember(data.get(), names[2], cJSON_CreateNumber(params.tLight)) &&
                       addMember(data.get(), names[3], cJSON_CreateNumber(params.tBuzzer)) &&
                       addMember(data.get(), names[4], cJSON_CreateNumber(params.status));
    return complete(std::move(data), added);
}

JsonPtr netConfData(const storage::NetSettings &settings)
{
    JsonPtr data(cJSON_CreateObject());
    bool added = true;
    for (size_t i = 0; i < storage::kNetSettingNames.size() && added; ++i) {
        // The record is the caller's; its values are terminated within it.
        std::array<char, sizeof settings.entry[i].value + 1> value{};
        std::memcpy(value.data(), settings.entry[i].value, sizeof settings.entry[i].value);
        added =
            addMember(data.get(), storage::kNetSettingNames[i], cJSON_CreateString(value.data()));
    }
    return complete(std::move(data), added);
}

// Handlers ------------------------------------------------------------------------------

int submitSwitch(int code)
{
    state::ReaderCommandArgs args;
    args.action = 1;  // these requests always switch the output
    return state::submitReaderCommand(code, args);
}

CommandReply setReaderInfo(const CommandCall &call)
{
    std::array<const cJSON *, 5> m{};
    if (!getMembers(call.data, kReaderInfoMembers, &m))
        return done(-1);
    // Both steps are taken, as they always were; reply 1 means both were
    // done. A device address that could not be stored (no row 1, a read-only
    // /etc; storage logs why) makes the reply 0 even when the reader took
    // its parameters.
    const bool stored = storage::writeDevAddr(call.files.readerDb, requestInt(m[0])) == 0;
    state::ReaderCommandArgs args;
    args.params = state::ReaderParams{requestByte(m[1]), requestByte(m[2]), requestByte(m[3]),
                                      requestByte(m[4])};
    const int taken = state::submitReaderCommand(state::OPT_SET_READER_INFO, args);
    return done(stored && taken == 0 ? 0 : -1);
}

// The reader's four values, then the stored device address beside them; an
// address that cannot be read is sent as 0, still in a data reply.
CommandReply getReaderInfo(const CommandCall &call)
{
    state::ReaderParams read{};
    if (call.readerValues != nullptr)
        read = *call.readerValues;
    else if (state::submitReaderCommand(state::OPT_GET_READER_INFO, state::ReaderCommandArgs{},
                                        &read) != 0)
        return done(-1);
    int32_t devAddr = 0;
    if (storage::readDevAddr(call.files.readerDb, &devAddr) != 0)
        devAddr = 0;
    return withData(readerInfoData(devAddr, read));
}

CommandReply ctrBuzzer(const CommandCall &)
{
    return done(submitSwitch(state::OPT_CTR_BUZZER));
}

CommandReply ctrRelay(const CommandCall &)
{
    return done(submitSwitch(state::OPT_CTR_RELAY));
}

CommandReply ctrLight(const CommandCall &)
{
    return done(submitSwitch(state::OPT_CTR_LIGHT));
}

CommandReply ctrDevice(const CommandCall &call)
{
    std::array<const cJSON *, 3> m{};
    if (!getMembers(call.data, kDeviceMembers, &m))
        return done(-1);
    state::ReaderCommandArgs args;
    args.device = state::DeviceAction{requestByte(m[0]), requestByte(m[1]), requestByte(m[2])};
    return done(state::submitReaderCommand(state::OPT_CTR_DEVICE, args));
}

// Stored settings take effect when the board starts again.
CommandReply setNetConf(const CommandCall &call)
{
    CommandReply reply = done(storeNetChange(call.data, call.files));
    reply.restart = reply.response == 1;
    return reply;
}

CommandReply getNetConf(const CommandCall &call)
{
    storage::NetSettings settings{};
    if (storage::readNetConfig(call.files.netConfig, &settings) != 0)
        return done(-1);
    return withData(netConfData(settings));
}

// Only a URL the access check can use is stored, and one that the reply to
// CMD_GetUrlAddr can carry as a JSON string (cJSON copies its bytes as they
// are, so a byte that is not UTF-8 would make the reply invalid JSON).
CommandReply setUrlAddr(const CommandCall &call)
{
    const cJSON *data = call.data;
    if (!cJSON_IsString(data) || data->valuestring == nullptr)
        return done(-1);
    if (!isServiceUrl(data->valuestring)) {
        base::log<kUrlRefused>();
        return done(-1);
    }
    if (storage::sendsPasswordInClear(data->valuestring)) {
        base::log<kUrlPasswordRefused>();
        return done(-1);
    }
    return done(storage::writeUrlConfig(call.files.readerDb, data->valuestring));
}

CommandReply getUrlAddr(const CommandCall &call)
{
    std::array<char, 1024> url{};
    if (storage::readUrlConfig(call.files.readerDb, url.data(), url.size()) != 0)
        return done(-1);
    url.back() = '\0';
    return withData(JsonPtr(cJSON_CreateString(url.data())));
}

// The table -----------------------------------------------------------------------------

struct CommandRow {
    CommandInfo info;
    CommandHandler handler;
};

namespace p = management;

// One row is the whole command. Compared in this order; the first equal name
// is executed. A reader command's code is its opcode; the codes of the
// commands done here (0x10 to 0x13) are management's own, and no code is 0.
constexpr std::array<CommandRow, 10> kCommandTable = {{
    // name, code, reply kind, stores, restarts; handler
    {{p::kSetReaderInfo, state::OPT_SET_READER_INFO, ReplyKind::Plain, true, false}, setReaderInfo},
    {{p::kGetReaderInfo, state::OPT_GET_READER_INFO, ReplyKind::ReaderInfo, false, false},
     getReaderInfo},
    {{p::kCtrBuzzer, state::OPT_CTR_BUZZER, ReplyKind::Plain, false, false}, ctrBuzzer},
    {{p::kCtrRelay, state::OPT_CTR_RELAY, ReplyKind::Plain, false, false}, ctrRelay},
    {{p::kCtrLight, state::OPT_CTR_LIGHT, ReplyKind::Plain, false, false}, ctrLight},
    {{p::kCtrDevice, state::OPT_CTR_DEVICE, ReplyKind::Plain, false, false}, ctrDevice},
    {{p::kSetNetConf, 0x10, ReplyKind::Plain, true, true}, setNetConf},
    {{p::kGetNetConf, 0x11, ReplyKind::NetConf, false, false}, getNetConf},
    {{p::kSetUrlAddr, 0x12, ReplyKind::Plain, true, false}, setUrlAddr},
    {{p::kGetUrlAddr, 0x13, ReplyKind::Url, false, false}, getUrlAddr},
}};

const CommandRow *rowNamed(const char *name)
{
    for (const CommandRow &row : kCommandTable) {
        if (std::strcmp(name, row.info.name) == 0)
            return &row;
    }
    return nullptr;
}

const CommandRow *rowWithCode(int code)
{
    for (const CommandRow &row : kCommandTable) {
        if (row.info.code == code)
            return &row;
    }
    return nullptr;
}

JsonText printReply(const JsonPtr &reply, bool complete)
{
    if (!complete)
        return nullptr;
    return JsonText(cJSON_Print(reply.get()));
}

}  // namespace

int parse_data(const char *text, CommandReply *out, const base::Paths &files)
{
    *out = CommandReply{};
    const JsonPtr request(cJSON_Parse(text));
    const char *command = requestCommand(request.get());
    if (command == nullptr)
        return 0;
    const CommandRow *row = rowNamed(command);
    if (row == nullptr)
        return 0;
    const CommandCall call{cJSON_GetObjectItem(request.get(), kDataMember), files, nullptr};
    *out = row->handler(call);
    return row->info.code;
}

JsonText replyText(int code, CommandReply reply)
{
    const CommandRow *row = rowWithCode(code);
    const bool carriesData =
        reply.response == 1 && row != nullptr && row->info.reply != ReplyKind::Plain;
    const JsonPtr object(cJSON_CreateObject());
    bool complete = addMember(object.get(), kResponseMember, cJSON_CreateNumber(reply.response));
    if (carriesData)
        complete = addMember(object.get(), kDataMember, reply.data.release()) && complete;
    return printReply(object, complete);
}

JsonText plainReplyText(int n)
{
    CommandReply reply;
    reply.response = n;
    return replyText(0, std::move(reply));
}

int response(int fd, int n)
{
    sendText(plainStream(fd), plainReplyText(n));
    return 0;
}

JsonText queryReplyText(int code, const state::ReaderParams &params, const base::Paths &files)
{
    const CommandRow *row = rowWithCode(code);
    if (row == nullptr || row->info.reply == ReplyKind::Plain)
        return plainReplyText(0);
    return replyText(code, row->handler(CommandCall{nullptr, files, &params}));
}

int response_info(int fd, int code, const state::ReaderParams &params, const base::Paths &files)
{
    sendText(plainStream(fd), queryReplyText(code, params, files));
    return 0;
}

// The public view of the table ---------------------------------------------------------

size_t commandCount()
{
    return kCommandTable.size();
}

const CommandInfo &commandAt(size_t i)
{
    return kCommandTable[i].info;
}

const CommandInfo *findCommand(const char *name)
{
    const CommandRow *row = rowNamed(name);
    return row == nullptr ? nullptr : &row->info;
}

const CommandInfo *findCommandByCode(int code)
{
    const CommandRow *row = rowWithCode(code);
    return row == nullptr ? nullptr : &row->info;
}

}  // namespace management
