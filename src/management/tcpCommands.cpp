#include "tcpCommands.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/version.h"
#include "management/protocol.h"
#include "management/requestValues.h"
#include "management/switches.h"
#include "messages.h"
#include "state/health.h"
#include "storage/events.h"
#include "storage/offlineCache.h"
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

// With relay = off no management command switches the relay; the card
// flow still does.
CommandReply ctrRelay(const CommandCall &)
{
    if (!switches().relay) {
        base::log<kRelaySwitchedOff>(kCtrRelay);
        return done(-1);
    }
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
    // A relay of 0 leaves it off: light and buzzer alone are still served.
    if (args.device.relay != 0 && !switches().relay) {
        base::log<kRelaySwitchedOff>(kCtrDevice);
        return done(-1);
    }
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

// The offline cache in the health record: its mode, the cards it holds (-1
// when off or unreadable) and the cards it let through since the last
// answer of the service.
bool addOfflineHealth(cJSON *o, const state::CardFlowHealth &health, const base::Paths &files)
{
    storage::OfflineSummary summary;
    const bool read =
        health.offlineCached && storage::readOfflineSummary(files.offlineDb, &summary) == 0;
    return addMember(o, "OfflineMode",
                     cJSON_CreateString(health.offlineCached ? "cached" : "closed")) &&
           addMember(o, "OfflineCards",
                     cJSON_CreateNumber(read ? static_cast<double>(summary.count) : -1)) &&
           addMember(o, "OfflineGrants",
                     cJSON_CreateNumber(static_cast<double>(health.offlineGrants)));
}

// The health record: the version, the card flow's state, the queue and the
// event store. A number that cannot be read is -1, a time not yet "".
CommandReply getStatus(const CommandCall &call)
{
    JsonPtr data(cJSON_CreateObject());
    const state::CardFlowHealth health = state::readCardFlowHealth();
    long queued = -1;
    if (storage::countCardRecords(call.files.cardDb, &queued) != 0)
        queued = -1;
    char lastAnswered[storage::kEventTimeSize] = "";
    if (health.lastAnsweredMs != 0)
        storage::formatEventTime(health.lastAnsweredMs, lastAnswered, sizeof lastAnswered);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    storage::EventCounts counts;
    const bool kept =
        storage::eventLogRunning() && storage::readEventCounts(call.files.eventDb, &counts) == 0;
    const auto count = [kept](uint64_t value) {
        return cJSON_CreateNumber(kept ? static_cast<double>(value) : -1);
    };
    cJSON *o = data.get();
    const bool added =
        addMember(o, "Version", cJSON_CreateString(base::kVersion)) &&
        addMember(
            o, "UptimeS",
            cJSON_CreateNumber(static_cast<double>((nowMs - state::processStartMs()) / 1000))) &&
        addMember(o, "QueuedCards", cJSON_CreateNumber(static_cast<double>(queued))) &&
        addMember(o, "LastAnsweredCheck", cJSON_CreateString(lastAnswered)) &&
        addMember(o, "ServiceAnswering", cJSON_CreateBool(health.serviceAnswering)) &&
        addMember(o, "ReaderAnswering", cJSON_CreateBool(health.readerAnswering)) &&
        addMember(o, "RetryDelayMs",
                  cJSON_CreateNumber(static_cast<double>(health.retryDelayMs))) &&
        addMember(o, "FailedRetries",
                  cJSON_CreateNumber(static_cast<double>(health.failedRetries))) &&
        addMember(o, "EventsKept", cJSON_CreateBool(kept)) &&
        addMember(o, "LastSeq", count(counts.lastSeq)) &&
        addMember(o, "EventsWaiting", count(counts.lastSeq - counts.sentSeq)) &&
        addMember(o, "EventsStored", count(counts.kept)) &&
        addMember(o, "EventsDropped", count(counts.dropped)) &&
        addMember(o, "EventsUnstored",
                  cJSON_CreateNumber(static_cast<double>(storage::unstoredEventCount()))) &&
        addOfflineHealth(o, health, call.files);
    return withData(complete(std::move(data), added));
}

// One event as CMD_GetEvents sends it: the fields storage names for it.
struct EventMembers {
    cJSON *object;
    bool added;
};

JsonPtr eventData(const storage::Event &event)
{
    JsonPtr data(cJSON_CreateObject());
    EventMembers members{data.get(), data != nullptr};
    const storage::EventFieldVisitor visitor{
        &members,
        [](void *c, const char *name, const char *value) {
            auto *m = static_cast<EventMembers *>(c);
            m->added = m->added && addMember(m->object, name, cJSON_CreateString(value));
        },
        [](void *c, const char *name, int64_t value) {
            auto *m = static_cast<EventMembers *>(c);
            m->added = m->added &&
                       addMember(m->object, name, cJSON_CreateNumber(static_cast<double>(value)));
        },
        [](void *c, const char *name, uint64_t value) {
            auto *m = static_cast<EventMembers *>(c);
            m->added = m->added &&
                       addMember(m->object, name, cJSON_CreateNumber(static_cast<double>(value)));
        }};
    storage::visitEventFields(event, visitor);
    return complete(std::move(data), members.added);
}

// {"After": seq, "Max": n}, both optional (0 and kEventsPageMax); a store
// that cannot be read (none kept) is reply 0.
// 2^64: an "After" at or past it is past every seq (converting it would be
// undefined).
constexpr double kSeqBeyondDouble = 18446744073709551616.0;

CommandReply getEvents(const CommandCall &call)
{
    const cJSON *after = cJSON_GetObjectItem(call.data, kAfterMember);
    const cJSON *max = cJSON_GetObjectItem(call.data, kMaxMember);
    const double afterValue = cJSON_IsNumber(after) ? after->valuedouble : 0;
    const double maxValue = cJSON_IsNumber(max) ? max->valuedouble : kEventsPageMax;
    const int pageMax = maxValue < 1                ? 1
                        : maxValue > kEventsPageMax ? kEventsPageMax
                                                    : static_cast<int>(maxValue);
    // On the heap, not in the program's data (the events' fields do not
    // start at zero); a query of the events is no card's path.
    const std::unique_ptr<storage::Event[]> page(new (std::nothrow) storage::Event[kEventsPageMax]);
    if (!page)
        return done(-1);
    int count = 0;
    if (storage::readEventsAfter(call.files.eventDb,
                                 afterValue <= 0 ? 0
                                 : afterValue >= kSeqBeyondDouble
                                     ? UINT64_MAX
                                     : static_cast<uint64_t>(afterValue),
                                 page.get(), pageMax, &count) != 0)
        return done(-1);
    JsonPtr data(cJSON_CreateArray());
    bool added = data != nullptr;
    for (int i = 0; i < count && added; ++i) {
        cJSON *item = eventData(page[i]).release();
        added = item != nullptr && cJSON_AddItemToArray(data.get(), item);
        if (!added)
            cJSON_Delete(item);
    }
    return withData(complete(std::move(data), added));
}

// {"Cards": true} or nothing: the cache's mode (as the card flow runs it),
// the cards it holds and the times of its oldest and newest grant ("" when
// empty), and the cards themselves when asked. A cache file that cannot be
// read is reply 0; with mode closed and no file, an empty cache.
JsonPtr offlineGrantData(const storage::OfflineGrant &grant)
{
    JsonPtr data(cJSON_CreateObject());
    char time[storage::kEventTimeSize] = "";
    storage::formatEventTime(grant.grantedMs, time, sizeof time);
    const bool added = addMember(data.get(), "card", cJSON_CreateString(grant.card)) &&
                       addMember(data.get(), "granted", cJSON_CreateString(time)) &&
                       addMember(data.get(), "light", cJSON_CreateNumber(grant.light));
    return complete(std::move(data), added);
}

bool fileThere(const char *path)
{
    return path != nullptr && access(path, F_OK) == 0;
}

JsonPtr offlineCardsData(const char *path)
{
    // On the heap: a query of the cache is no card's path.
    const std::unique_ptr<storage::OfflineGrant[]> grants(
        new (std::nothrow) storage::OfflineGrant[kOfflineCardsListed]);
    int count = 0;
    if (!grants || storage::readOfflineGrants(path, grants.get(), kOfflineCardsListed, &count) != 0)
        return nullptr;
    JsonPtr list(cJSON_CreateArray());
    bool added = list != nullptr;
    for (int i = 0; i < count && added; ++i) {
        cJSON *item = offlineGrantData(grants[i]).release();
        added = item != nullptr && cJSON_AddItemToArray(list.get(), item);
        if (!added)
            cJSON_Delete(item);
    }
    return complete(std::move(list), added);
}

CommandReply getOfflineCache(const CommandCall &call)
{
    const bool cached = state::readCardFlowHealth().offlineCached;
    storage::OfflineSummary summary;
    if (storage::readOfflineSummary(call.files.offlineDb, &summary) != 0) {
        if (cached || fileThere(call.files.offlineDb))
            return done(-1);
        summary = storage::OfflineSummary{};
    }
    char oldest[storage::kEventTimeSize] = "";
    char newest[storage::kEventTimeSize] = "";
    if (summary.count > 0) {
        storage::formatEventTime(summary.oldestMs, oldest, sizeof oldest);
        storage::formatEventTime(summary.newestMs, newest, sizeof newest);
    }
    JsonPtr data(cJSON_CreateObject());
    cJSON *o = data.get();
    bool added = addMember(o, "Mode", cJSON_CreateString(cached ? "cached" : "closed")) &&
                 addMember(o, "Count", cJSON_CreateNumber(static_cast<double>(summary.count))) &&
                 addMember(o, "Oldest", cJSON_CreateString(oldest)) &&
                 addMember(o, "Newest", cJSON_CreateString(newest));
    if (cJSON_IsTrue(cJSON_GetObjectItem(call.data, kCardsMember)))
        added =
            added && addMember(o, kCardsMember,
                               summary.count > 0 ? offlineCardsData(call.files.offlineDb).release()
                                                 : cJSON_CreateArray());
    return withData(complete(std::move(data), added));
}

// Forgets every remembered card at once (a card to be shut out now, not at
// its max_age). Done also when there is no cache file: nothing is
// remembered then. Its event says how many cards went.
CommandReply clearOfflineCache(const CommandCall &call)
{
    uint64_t removed = 0;
    if (storage::clearOfflineCache(call.files.offlineDb, &removed) != 0) {
        if (fileThere(call.files.offlineDb))
            return done(-1);
        removed = 0;
    }
    storage::Event event;
    event.kind = storage::EventKind::offlineCleared;
    std::snprintf(event.subject, sizeof event.subject, "%llu",
                  static_cast<unsigned long long>(removed));
    storage::recordEvent(event);
    base::log<kOfflineCacheCleared>(static_cast<unsigned long long>(removed));
    return done(0);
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
constexpr std::array<CommandRow, 14> kCommandTable = {{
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
    {{p::kGetStatus, 0x14, ReplyKind::Status, false, false}, getStatus},
    {{p::kGetEvents, 0x15, ReplyKind::Events, false, false}, getEvents},
    {{p::kGetOfflineCache, 0x16, ReplyKind::OfflineCache, false, false}, getOfflineCache},
    {{p::kClearOfflineCache, 0x17, ReplyKind::Plain, false, false}, clearOfflineCache},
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

bool commandIsAudited(int code, const char **setting)
{
    *setting = nullptr;
    const CommandRow *row = rowWithCode(code);
    // The commands that reply with data only read; every other one drives an
    // output of the reader or stores a setting.
    if (row == nullptr || row->info.reply != ReplyKind::Plain)
        return false;
    if (code == state::OPT_SET_READER_INFO)
        *setting = "devAddr";
    else if (code == 0x10)
        *setting = "network";
    else if (code == 0x12)
        *setting = "serverUrl";
    return true;
}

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
