// What the reader replied, shown to a person or passed on as JSON.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "management/protocol.h"
#include "readerctl.h"

namespace readerctl {

namespace protocol = management;

namespace {

// Builds the result for a reply that breaks the protocol. `out` stays empty, so a caller that
// returns this drops the lines it had gathered so far, and standard output gets no half-read
// reply.
Rendered malformed(const char *why)
{
    Rendered r;
    r.status = kExitMalformed;
    r.err = std::string("malformed reply: ") + why;
    return r;
}

// The reply's "response": 1 or 0, or -1 when it has none of them.
int responseOf(const cJSON *reply)
{
    // The exact comparisons below let only the numbers 1 and 0 through: 2, 0.5, true and "1" all
    // give -1. cJSON's lookup yields null for a null or non-object `reply`, so text that failed to
    // parse ends as -1 too.
    const cJSON *response = cJSON_GetObjectItemCaseSensitive(reply, protocol::kResponseMember);
    if (!cJSON_IsNumber(response))
        return -1;
    if (response->valuedouble == 1)
        return 1;
    if (response->valuedouble == 0)
        return 0;
    return -1;
}

// True for a number without a fraction that fits int32_t: 3.0 passes, 3.5 and 2147483648 do not.
// readerInfoValues relies on the range for its cast to int32_t.
bool isWholeNumber(const cJSON *item)
{
    return cJSON_IsNumber(item) && std::trunc(item->valuedouble) == item->valuedouble &&
           item->valuedouble >= -2147483648.0 && item->valuedouble <= 2147483647.0;
}

// The lines "name: value" of the reply's data; false when a member is
// missing or of the wrong type.
// Every member of `object` as NAME<between>VALUE, each followed by `after`
// (numbers as whole numbers where they are, texts as they are).
std::string memberLines(const cJSON *object, const char *between, const char *after)
{
    std::string out;
    // Walks the members in the order the reply has them. A null, array or object member matches
    // none of the branches below and is shown with an empty value.
    for (const cJSON *m = object->child; m != nullptr; m = m->next) {
        std::string value;
        if (cJSON_IsString(m))
            value = m->valuestring;
        else if (cJSON_IsBool(m))
            value = cJSON_IsTrue(m) ? "yes" : "no";
        else if (cJSON_IsNumber(m))
            value = std::to_string(static_cast<long long>(m->valuedouble));
        // A single space separates and any other `after` terminates, so event lines have no
        // trailing blank. For {"seq":7,"ok":true}, "=" and " " give "seq=7 ok=yes", while ": " and
        // a line feed give two lines, each ended.
        if (!out.empty() && std::strcmp(after, " ") == 0)
            out += after;
        out += std::string(m->string != nullptr ? m->string : "") + between + value;
        if (std::strcmp(after, " ") != 0)
            out += after;
    }
    return out;
}

// The cache's summary as `name: value` lines; with its cards (offline list),
// the cards alone, one a line: the card, then its grant's time and light.
std::string offlineCacheLines(const cJSON *data)
{
    // The array's presence alone picks the form. When it is there, the summary members beside it
    // are not shown, and an empty array gives no lines at all.
    const cJSON *cards = cJSON_GetObjectItemCaseSensitive(data, protocol::kCardsMember);
    if (!cJSON_IsArray(cards))
        return memberLines(data, ": ", "\n");
    std::string out;
    for (const cJSON *card = cards->child; card != nullptr; card = card->next)
        out += memberLines(card, "=", " ") + "\n";
    return out;
}

// Goes through the protocol's member table and not the reply, so the lines have a fixed order and
// extra members are ignored. On false, `*out` may already hold the lines before the bad member;
// renderReply discards them.
bool readerInfoLines(const cJSON *data, std::string *out)
{
    for (const char *name : protocol::kReaderInfoMembers) {
        const cJSON *member = cJSON_GetObjectItemCaseSensitive(data, name);
        if (!isWholeNumber(member))
            return false;
        *out += std::string(name) + ": " +
                std::to_string(static_cast<long long>(member->valuedouble)) + "\n";
    }
    return true;
}

// Like readerInfoLines, but the values must be strings. Their content is shown as sent, without a
// check that it is an address.
bool netConfLines(const cJSON *data, std::string *out)
{
    for (const char *name : storage::kNetSettingNames) {
        const cJSON *member = cJSON_GetObjectItemCaseSensitive(data, name);
        if (!cJSON_IsString(member))
            return false;
        *out += std::string(name) + ": " + member->valuestring + "\n";
    }
    return true;
}

}  // namespace

// Works in three steps: the text must be an object with a response of 1 or 0, then a 1 must carry
// the data that `call.reply` calls for, and only then is the output form chosen. The kind check
// comes before the JSON branch, so --json does not turn a reply with the wrong data into a
// success.
Rendered renderReply(const Invocation &call, const std::string &text)
{
    const management::JsonPtr reply(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsObject(reply.get()))
        return malformed("not a JSON object");
    const int response = responseOf(reply.get());
    if (response < 0)
        return malformed("no \"response\" of 1 or 0");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(reply.get(), protocol::kDataMember);

    Rendered r;
    std::string lines;
    if (response == 1) {
        switch (call.reply) {
        case management::ReplyKind::ReaderInfo:
            if (!cJSON_IsObject(data) || !readerInfoLines(data, &lines))
                return malformed("no reader information in \"Data\"");
            break;
        case management::ReplyKind::NetConf:
            if (!cJSON_IsObject(data) || !netConfLines(data, &lines))
                return malformed("no network settings in \"Data\"");
            break;
        case management::ReplyKind::Url:
            if (!cJSON_IsString(data))
                return malformed("no URL in \"Data\"");
            lines = std::string(data->valuestring) + "\n";
            break;
        case management::ReplyKind::Status:
            if (!cJSON_IsObject(data))
                return malformed("no health record in \"Data\"");
            lines = memberLines(data, ": ", "\n");
            break;
        case management::ReplyKind::Events:
            if (!cJSON_IsArray(data))
                return malformed("no events in \"Data\"");
            for (const cJSON *event = data->child; event != nullptr; event = event->next)
                lines += eventLine(event) + "\n";
            break;
        case management::ReplyKind::OfflineCache:
            if (!cJSON_IsObject(data))
                return malformed("no offline cache in \"Data\"");
            lines = offlineCacheLines(data);
            break;
        // `Data` is not looked at here, so a plain reply is accepted with or without it.
        case management::ReplyKind::Plain:
            lines = std::string(call.successText) + "\n";
            break;
        }
    } else {
        r.status = kExitRefused;
        r.err = "the reader replied 0: not done";
        // Its values passed the daemon's own rules before they were sent, so
        // they are not why: the reader could not store or apply them.
        if (call.valuesChecked)
            r.err += " (the values keep the daemon's rules, so it could not store or apply "
                     "them; its log says why)";
    }
    // Replaces the readable lines for a refusal as well: standard output then has the reader's
    // JSON, while the status and `err` still report the refusal. If cJSON cannot print the tree,
    // the received text is passed on unchanged.
    if (call.json || call.raw) {
        const management::JsonText printed(cJSON_Print(reply.get()));
        r.out = printed ? std::string(printed.get()) + "\n" : text + "\n";
    } else {
        r.out = lines;
    }
    return r;
}

std::string eventLine(const cJSON *event)
{
    return memberLines(event, "=", " ");
}

// Needs no check of its own for failed parsing or missing data, since cJSON's lookups give null on
// null and the tests below reject that. On false, the elements before the bad member have already
// been overwritten, so `*values` must not be used then.
bool readerInfoValues(const std::string &text, std::array<int32_t, 5> *values)
{
    const management::JsonPtr reply(cJSON_ParseWithLength(text.data(), text.size()));
    if (responseOf(reply.get()) != 1)
        return false;
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(reply.get(), protocol::kDataMember);
    for (size_t i = 0; i < values->size(); ++i) {
        const cJSON *member =
            cJSON_GetObjectItemCaseSensitive(data, protocol::kReaderInfoMembers[i]);
        if (!isWholeNumber(member))
            return false;
        (*values)[i] = static_cast<int32_t>(member->valuedouble);
    }
    return true;
}

std::string renderReaders(const std::vector<std::string> &addresses, bool json)
{
    if (!json) {
        std::string out;
        for (const std::string &address : addresses)
            out += address + "\n";
        return out;
    }
    management::JsonPtr array(cJSON_CreateArray());
    for (const std::string &address : addresses)
        cJSON_AddItemToArray(array.get(), cJSON_CreateString(address.c_str()));
    // Printed without formatting so that the array is one line. The fallback stands for a failed
    // print, not for an empty list, which prints as [] by itself.
    const management::JsonText printed(cJSON_PrintUnformatted(array.get()));
    return printed ? std::string(printed.get()) + "\n" : "[]\n";
}

std::string renderConflict(const AddressConflict &conflict)
{
    std::string line = "address conflict: " + conflict.address;
    // Without MACs only the number of answers is known; with them, the count given is of distinct
    // MACs. Three answers from two MACs are therefore reported as 2 readers.
    if (conflict.macs.empty())
        return line + " gave " + std::to_string(conflict.answers) +
               " answers to one search: more than one reader uses it (run as root to see "
               "their MACs)";
    line += " answered one search from " + std::to_string(conflict.macs.size()) + " readers, MAC";
    for (size_t i = 0; i < conflict.macs.size(); ++i)
        line += (i == 0 ? " " : ", ") + conflict.macs[i];
    return line;
}

// Groups the answers by address first and judges each group afterwards, because one answer alone
// cannot show a conflict. The result keeps the order in which the addresses first answered.
std::vector<AddressConflict> addressConflicts(const std::vector<SearchAnswer> &answers)
{
    std::vector<AddressConflict> all;
    for (const SearchAnswer &answer : answers) {
        auto at = std::find_if(all.begin(), all.end(), [&](const AddressConflict &c) {
            return c.address == answer.address;
        });
        // Inserting may move the vector's elements, so `at` takes the iterator that insert
        // returns; it is looked up afresh for the next answer.
        if (at == all.end())
            at = all.insert(all.end(), AddressConflict{answer.address, 0, {}});
        ++at->answers;
        if (!answer.mac.empty() &&
            std::find(at->macs.begin(), at->macs.end(), answer.mac) == at->macs.end())
            at->macs.push_back(answer.mac);
    }
    std::vector<AddressConflict> conflicts;
    for (AddressConflict &c : all) {
        // The answer count decides only when no MAC was seen. Two answers with the same MAC, or
        // one with a MAC and one without, leave one MAC and are no conflict; two answers both
        // without a MAC are.
        if (c.macs.size() > 1 || (c.macs.empty() && c.answers > 1)) {
            std::sort(c.macs.begin(), c.macs.end());
            conflicts.push_back(std::move(c));
        }
    }
    return conflicts;
}

// Builds the text lines and the JSON array side by side, and --json then replaces the text. Failed
// readers go to `err` in both forms. The status stays kExitOk here, even when some entries are
// errors.
Rendered renderTlsStatuses(const std::vector<TlsStatus> &statuses, bool json)
{
    Rendered r;
    management::JsonPtr array(cJSON_CreateArray());
    for (const TlsStatus &status : statuses) {
        if (!status.error.empty()) {
            // `err` is handed over without the program name at its start, so the name is put in
            // only before the second and later errors.
            r.err += (r.err.empty() ? "" : "\nreaderctl: ") + status.error;
            cJSON *entry = cJSON_CreateObject();
            cJSON_AddStringToObject(entry, "address", status.address.c_str());
            cJSON_AddStringToObject(entry, "error", status.error.c_str());
            cJSON_AddItemToArray(array.get(), entry);
            continue;
        }
        // The reply was shown to be a status reply, so its "Data" is an object.
        management::JsonPtr reply(cJSON_ParseWithLength(status.reply.data(), status.reply.size()));
        // Detaching takes the data out of `reply`, which is freed at the end of this pass. From
        // here the data has no owner until it is added to `entry`, which then belongs to `array`.
        cJSON *data = cJSON_DetachItemFromObjectCaseSensitive(reply.get(), protocol::kDataMember);
        r.out += status.address;
        if (data != nullptr)
            r.out += " " + memberLines(data, "=", " ");
        r.out += "\n";
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "address", status.address.c_str());
        cJSON_AddItemToObject(entry, protocol::kDataMember,
                              data != nullptr ? data : cJSON_CreateNull());
        cJSON_AddItemToArray(array.get(), entry);
    }
    if (json) {
        const management::JsonText printed(cJSON_PrintUnformatted(array.get()));
        r.out = printed ? std::string(printed.get()) + "\n" : "[]\n";
    }
    return r;
}

}  // namespace readerctl
