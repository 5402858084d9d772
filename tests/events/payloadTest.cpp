// The exporter's payloads: each kind of event with the fields it carries,
// texts escaped as JSON needs, and a buffer too small refused whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "events/mqttExport.h"

namespace {

using storage::Event;
using storage::EventKind;

// 2024-05-01T12:00:00.123Z
constexpr int64_t kTime = 1714564800123;

// Builds an event that carries a card. A light or relay of -1 and an empty error leave their keys
// out of the payload, as the queued case shows, while 0 is written: the refused retry expects
// "light":0 and "relay":0.
Event cardEvent(EventKind kind, int light, int relay, const char *error)
{
    Event e;
    e.seq = 42;
    e.timeMs = kTime;
    e.kind = kind;
    e.device = 7;
    storage::setEventText(e.card, "4D3C2B1A");
    e.light = light;
    e.relay = relay;
    e.checkMs = 31;
    storage::setEventText(e.error, error);
    return e;
}

// Builds an event without a card, with the largest 64-bit seq and a negative device so that both
// print in full. The key for subject depends on the kind: version, command, setting or cards.
// Source likewise becomes peer or server, and an empty source leaves no key in the started case.
Event deviceEvent(EventKind kind, const char *subject, const char *source)
{
    Event e;
    e.seq = 18446744073709551615u;
    e.timeMs = kTime;
    e.kind = kind;
    e.device = -1;
    storage::setEventText(e.subject, subject);
    storage::setEventText(e.source, source);
    return e;
}

// The start that the expected texts share. It ends in a comma, so a case goes on directly with
// "kind". The time is kTime as UTC, with its last three digits, 123, as the milliseconds.
constexpr const char *kHead = R"({"seq":42,"time":"2024-05-01T12:00:00.123Z","device":7,)";
constexpr const char *kDeviceHead =
    R"({"seq":18446744073709551615,"time":"2024-05-01T12:00:00.123Z","device":-1,)";

// The json is a std::string because it is joined from a head and the part of the one kind; the
// name only labels a failure.
struct EventCase {
    const char *name;
    Event event;
    std::string json;
};

TEST(EventPayload, EachKindCarriesItsFields)
{
    const EventCase cases[] = {
        {"granted", cardEvent(EventKind::granted, 1, 1, ""),
         std::string(kHead) +
             R"("kind":"granted","card":"4D3C2B1A","check_ms":31,"light":1,"relay":1})"},
        {"retry refused", cardEvent(EventKind::retryRefused, 0, 0, ""),
         std::string(kHead) +
             R"("kind":"retry_refused","card":"4D3C2B1A","check_ms":31,"light":0,"relay":0})"},
        {"queued: no light, an error", cardEvent(EventKind::queued, -1, -1, "http 500"),
         std::string(kHead) +
             R"("kind":"queued","card":"4D3C2B1A","check_ms":31,"error":"http 500"})"},
        {"started", deviceEvent(EventKind::started, "1.4.0", ""),
         std::string(kDeviceHead) + R"("kind":"started","version":"1.4.0"})"},
        {"management", deviceEvent(EventKind::management, "CMD_CtrRelay", "10.200.0.2"),
         std::string(kDeviceHead) +
             R"("kind":"management","command":"CMD_CtrRelay","peer":"10.200.0.2"})"},
        {"settings changed", deviceEvent(EventKind::settingsChanged, "serverUrl", "tcp"),
         std::string(kDeviceHead) +
             R"("kind":"settings_changed","setting":"serverUrl","server":"tcp"})"},
        {"granted offline", cardEvent(EventKind::grantedOffline, 3, 1, "timeout"),
         std::string(kHead) + R"("kind":"granted_offline","card":"4D3C2B1A","check_ms":31,)"
                              R"("light":3,"relay":1,"error":"timeout"})"},
        {"management over TLS: the client's subject",
         [] {
             // deviceEvent takes no client, so it is set afterwards. The plain management case
             // leaves it unset and expects no "client" key.
             Event e = deviceEvent(EventKind::management, "CMD_CtrRelay", "10.200.0.2");
             storage::setEventText(e.client, "/CN=installer-anna");
             return e;
         }(),
         std::string(kDeviceHead) + R"("kind":"management","command":"CMD_CtrRelay",)"
                                    R"("peer":"10.200.0.2","client":"/CN=installer-anna"})"},
        {"offline cache cleared", deviceEvent(EventKind::offlineCleared, "12", ""),
         std::string(kDeviceHead) + R"("kind":"offline_cleared","cards":"12"})"},
        {"reader silent: the common fields", deviceEvent(EventKind::readerSilent, "x", "y"),
         std::string(kDeviceHead) + R"("kind":"reader_silent"})"},
        // A command name comes from a client on the LAN: quotes, backslashes
        // and control bytes must not break the object.
        {"escaped", deviceEvent(EventKind::management, "a\"b\\c\nd\x01\x7f", "p"),
         std::string(kDeviceHead) +
             R"("kind":"management","command":"a\"b\\c\u000ad\u0001\u007f","peer":"p"})"},
    };
    for (const EventCase &c : cases) {
        char out[events::kPayloadMax];
        // The returned length leaves out the terminating zero, so it must equal the size of the
        // expected text.
        const int length = events::formatEventPayload(c.event, out, sizeof out);
        EXPECT_EQ(out, c.json) << c.name;
        EXPECT_EQ(length, static_cast<int>(c.json.size())) << c.name;
    }
}

TEST(EventPayload, TheLongestEventOfEachKindFitsAndATooSmallBufferIsRefused)
{
    // Every text field full of bytes that escape to six each, every number
    // at its longest.
    for (int k = 0; k <= static_cast<int>(EventKind::offlineCleared); ++k) {
        // The loop counts through the numeric values up to offlineCleared. A kind numbered above
        // that is not reached until the bound is moved.
        Event e;
        e.seq = UINT64_MAX;
        e.timeMs = kTime;
        e.kind = static_cast<EventKind>(k);
        e.device = INT32_MIN;
        // The largest positive value, because a light of -1 is left out of the payload and would
        // add no length.
        e.light = INT32_MAX;
        e.relay = INT32_MIN;
        e.checkMs = INT32_MIN;
        // The last byte of each text is not filled. It keeps the value Event gives it, which must
        // be zero for the text to end inside its field.
        std::memset(e.card, 1, sizeof e.card - 1);
        std::memset(e.subject, 1, sizeof e.subject - 1);
        std::memset(e.source, 1, sizeof e.source - 1);
        std::memset(e.error, 1, sizeof e.error - 1);
        std::memset(e.client, 1, sizeof e.client - 1);
        char out[events::kPayloadMax];
        const int length = events::formatEventPayload(e, out, sizeof out);
        // This stops the test instead of going on, because length is cast to size_t below and a -1
        // would become a huge buffer size.
        ASSERT_GT(length, 0) << storage::eventKindName(e.kind);
        // A size equal to length is still one byte short, since the terminating zero needs room
        // too: a payload of 200 characters needs 201 bytes.
        for (const size_t size : {size_t{0}, size_t{1}, static_cast<size_t>(length)}) {
            // The mark shows that a refused call itself empties the buffer, rather than leaving a
            // cut-off payload. With size 0 there is no byte to write, so the mark is not checked
            // then.
            out[0] = 'x';
            EXPECT_EQ(events::formatEventPayload(e, out, size), -1) << size;
            if (size > 0) {
                EXPECT_EQ(out[0], '\0') << size;
            }
        }
        // The other side of the limit: one byte more than the refused size is exactly enough.
        EXPECT_EQ(events::formatEventPayload(e, out, static_cast<size_t>(length) + 1), length);
    }
}

TEST(StatusPayload, OnlineAndOffline)
{
    char out[events::kPayloadMax];
    EXPECT_GT(events::formatOnlinePayload("1.4.0", 7, "10.200.0.1", out, sizeof out), 0);
    EXPECT_STREQ(out, R"({"status":"online","version":"1.4.0","device":7,"ip":"10.200.0.1"})");
    EXPECT_GT(events::formatOfflinePayload(out, sizeof out), 0);
    EXPECT_STREQ(out, R"({"status":"offline"})");
}

TEST(HealthPayload, CardFlowAndStoreFigures)
{
    // The figures are given by position, so a new or moved member of HealthFigures shifts them.
    // Members left out take their defaults, which the first two cases pin down: reader answering,
    // nothing cached, no grants and -1 offline cards. Unlike an event's light, a figure of -1 is
    // written as it is, and a last answer of 0 gives an empty text, not a date in 1970.
    const struct {
        const char *name;
        events::HealthFigures health;
        const char *json;
    } cases[] = {
        {"after an answer",
         {{true, kTime, 0, 0}, 3600, 0, 2, 0, 0},
         R"({"uptime_s":3600,"queued_cards":0,"last_answered_check":"2024-05-01T12:00:00.123Z",)"
         R"("service_answering":true,"retry_delay_ms":0,"failed_retries":0,"events_waiting":2,)"
         R"("events_dropped":0,"events_unstored":0,"reader_answering":true,)"
         R"("offline_cached":false,"offline_cards":-1,"offline_grants":0})"},
        {"service down, nothing readable",
         {{false, 0, 8000, 5}, 12, -1, -1, -1, 3},
         R"({"uptime_s":12,"queued_cards":-1,"last_answered_check":"",)"
         R"("service_answering":false,"retry_delay_ms":8000,"failed_retries":5,)"
         R"("events_waiting":-1,"events_dropped":-1,"events_unstored":3,)"
         R"("reader_answering":true,"offline_cached":false,"offline_cards":-1,"offline_grants":0})"},
        {"reader silent, offline grants",
         {{false, 0, 8000, 5, false, true, 4}, 12, 3, 10, 0, 0, 250},
         R"({"uptime_s":12,"queued_cards":3,"last_answered_check":"",)"
         R"("service_answering":false,"retry_delay_ms":8000,"failed_retries":5,)"
         R"("events_waiting":10,"events_dropped":0,"events_unstored":0,)"
         R"("reader_answering":false,"offline_cached":true,"offline_cards":250,"offline_grants":4})"},
    };
    for (const auto &c : cases) {
        char out[events::kPayloadMax];
        EXPECT_GT(events::formatHealthPayload(c.health, out, sizeof out), 0) << c.name;
        EXPECT_STREQ(out, c.json) << c.name;
    }
}

}  // namespace
