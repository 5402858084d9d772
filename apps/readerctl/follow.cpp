// events --follow: the stored events page after page, then each new one as
// the reader keeps it, over the one-request-per-connection protocol.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "management/protocol.h"
#include "readerctl.h"

namespace readerctl {

namespace protocol = management;

namespace {

std::string eventsRequest(uint64_t after)
{
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, protocol::kAfterMember, static_cast<double>(after));
    cJSON_AddNumberToObject(data, protocol::kMaxMember, protocol::kEventsPageMax);
    return commandRequest(protocol::kGetEvents, data);
}

// What one reply brought: the events handed on, the last seq among them.
struct Page {
    int status = kExitOk;
    int events = 0;
    std::string why;  // for a status other than kExitOk
};

// Hands on each event of the reply `text` past `*last` and moves `*last`
// to the highest seq. A seq at or below it (a page asked twice) is passed
// over, so that no event is shown twice.
Page takePage(const Invocation &call, const std::string &text, uint64_t *last,
              const FollowOutput &out)
{
    Page page;
    Invocation asked = call;
    asked.json = false;
    asked.raw = false;
    asked.reply = management::ReplyKind::Events;
    const Rendered checked = renderReply(asked, text);
    if (checked.status != kExitOk) {
        page.status = checked.status;
        page.why = checked.err;
        return page;
    }
    const management::JsonPtr reply(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(reply.get(), protocol::kDataMember);
    for (const cJSON *event = data->child; event != nullptr; event = event->next) {
        const cJSON *seq = cJSON_GetObjectItemCaseSensitive(event, "seq");
        if (!cJSON_IsNumber(seq) || seq->valuedouble < 1 ||
            std::trunc(seq->valuedouble) != seq->valuedouble) {
            page.status = kExitMalformed;
            page.why = "malformed reply: an event without a seq";
            return page;
        }
        ++page.events;
        const auto number = static_cast<uint64_t>(seq->valuedouble);
        if (number <= *last)
            continue;
        *last = number;
        if (!call.json) {
            out.event(out.context, eventLine(event) + "\n");
            continue;
        }
        const management::JsonText printed(cJSON_PrintUnformatted(event));
        if (printed)
            out.event(out.context, std::string(printed.get()) + "\n");
    }
    return page;
}

}  // namespace

int followEvents(const Invocation &call, const FollowOutput &out)
{
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(call.followIntervalSeconds));
    uint64_t last = call.after;
    bool lost = false;
    for (;;) {
        if (out.goOn != nullptr && !out.goOn(out.context))
            return kExitOk;
        std::string reply;
        std::string error;
        // Over TLS with --tls, as every other request.
        const int got = exchangeFor(call, eventsRequest(last), &reply, &error);
        if (got == kExitUsage) {  // no address to try again
            out.note(out.context, error);
            return got;
        }
        if (got != kExitOk) {
            // Said once per outage: a reader rebooting is no reason for a
            // line a second.
            if (!lost) {
                char every[32];
                std::snprintf(every, sizeof every, "%g s", call.followIntervalSeconds);
                out.note(out.context, error + "; trying again every " + every);
            }
            lost = true;
            std::this_thread::sleep_for(interval);
            continue;
        }
        if (lost)
            out.note(out.context,
                     "the reader answers again; following after seq " + std::to_string(last));
        lost = false;
        const Page page = takePage(call, reply, &last, out);
        if (page.status != kExitOk) {
            out.note(out.context, page.why);
            return page.status;
        }
        // A full page: more are waiting, asked for at once.
        if (page.events < protocol::kEventsPageMax)
            std::this_thread::sleep_for(interval);
    }
}

}  // namespace readerctl
