// The exporter's JSON payloads, written into the caller's buffer with no
// allocation: a small appender that remembers whether everything fitted.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "events/mqttExport.h"

namespace events {

namespace {

// Every write goes through raw(), so the first one that does not fit turns all later ones into
// no-ops, and callers need only look at what close() returns. The calls must come as open(), then
// the members, then close(); nesting is not supported, as one flag decides the commas.
class JsonWriter {
public:
    JsonWriter(char *out, size_t size) : out_(out), size_(size)
    {
        // With no room even for the terminator, the buffer must never be touched.
        if (size_ == 0)
            fits_ = false;
        else
            out_[0] = '\0';
    }

    __attribute__((format(printf, 2, 3))) void raw(const char *format, ...)
    {
        if (!fits_)
            return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(out_ + used_, size_ - used_, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted without the terminator, so a result equal to the
        // room left is already a cut: with 10 bytes left, 9 characters fit and 10 do not.
        if (n < 0 || static_cast<size_t>(n) >= size_ - used_)
            fits_ = false;
        else
            used_ += static_cast<size_t>(n);
    }

    // A member: the comma before it, the quoted name and the colon.
    void name(const char *member)
    {
        raw("%s\"%s\":", first_ ? "" : ",", member);
        first_ = false;
    }

    // The value must be a terminated string, not null. Escaping happens here only; member names
    // are written as they are.
    void text(const char *member, const char *value)
    {
        name(member);
        raw("\"");
        for (const char *c = value; *c != '\0' && fits_; ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            if (byte == '"' || byte == '\\')
                raw("\\%c", *c);
            else if (byte < 0x20 || byte == 0x7f)
                raw("\\u%04x", byte);
            else
                raw("%c", *c);
        }
        raw("\"");
    }

    void number(const char *member, int64_t value)
    {
        name(member);
        raw("%" PRId64, value);
    }

    // Kept apart from number() because a value above INT64_MAX would come out negative there.
    void unsignedNumber(const char *member, uint64_t value)
    {
        name(member);
        raw("%" PRIu64, value);
    }

    void boolean(const char *member, bool value)
    {
        name(member);
        raw("%s", value ? "true" : "false");
    }

    void open() { raw("{"); }

    // Closes the object; its length, or -1 when something did not fit.
    int close()
    {
        raw("}");
        // A cut object is emptied, so a caller that overlooks the -1 finds an empty string and not
        // half a payload.
        if (!fits_) {
            if (size_ > 0)
                out_[0] = '\0';
            return -1;
        }
        return static_cast<int>(used_);
    }

private:
    char *out_;
    size_t size_;
    // Characters written, without the terminator. While fits_ holds this stays below size_, so
    // size_ - used_ in raw() cannot wrap around.
    size_t used_ = 0;
    bool fits_ = true;
    bool first_ = true;
};

// An event's fields into the writer, as storage walks them.
void writeText(void *json, const char *name, const char *value)
{
    // The pointer must be the JsonWriter that formatEventPayload puts in the visitor; the cast
    // checks nothing.
    static_cast<JsonWriter *>(json)->text(name, value);
}

void writeNumber(void *json, const char *name, int64_t value)
{
    static_cast<JsonWriter *>(json)->number(name, value);
}

void writeCount(void *json, const char *name, uint64_t value)
{
    static_cast<JsonWriter *>(json)->unsignedNumber(name, value);
}

}  // namespace

int formatEventPayload(const storage::Event &event, char *out, size_t size)
{
    JsonWriter json(out, size);
    json.open();
    // The visitor points at a writer on this stack frame, so it must not be used after this
    // function returns.
    const storage::EventFieldVisitor visitor{&json, writeText, writeNumber, writeCount};
    storage::visitEventFields(event, visitor);
    return json.close();
}

int formatOnlinePayload(const char *version, int32_t device, const char *ip, char *out, size_t size)
{
    JsonWriter json(out, size);
    json.open();
    json.text("status", "online");
    json.text("version", version);
    json.number("device", device);
    json.text("ip", ip);
    return json.close();
}

int formatOfflinePayload(char *out, size_t size)
{
    JsonWriter json(out, size);
    json.open();
    json.text("status", "offline");
    return json.close();
}

int formatHealthPayload(const HealthFigures &health, char *out, size_t size)
{
    char lastAnswered[storage::kEventTimeSize] = "";
    // Zero means that no answer has been noted yet. Then, and when the time cannot be formatted,
    // the member is still written, with an empty string.
    if (health.flow.lastAnsweredMs != 0 &&
        storage::formatEventTime(health.flow.lastAnsweredMs, lastAnswered, sizeof lastAnswered) !=
            0)
        lastAnswered[0] = '\0';
    JsonWriter json(out, size);
    json.open();
    json.number("uptime_s", health.uptimeS);
    json.number("queued_cards", health.queuedCards);
    json.text("last_answered_check", lastAnswered);
    json.boolean("service_answering", health.flow.serviceAnswering);
    json.number("retry_delay_ms", health.flow.retryDelayMs);
    json.unsignedNumber("failed_retries", health.flow.failedRetries);
    json.number("events_waiting", health.eventsWaiting);
    json.number("events_dropped", health.eventsDropped);
    json.unsignedNumber("events_unstored", health.eventsUnstored);
    json.boolean("reader_answering", health.flow.readerAnswering);
    json.boolean("offline_cached", health.flow.offlineCached);
    json.number("offline_cards", health.offlineCards);
    json.unsignedNumber("offline_grants", health.flow.offlineGrants);
    return json.close();
}

}  // namespace events
