// Fuzz target: what a management client sends to the command server (TCP
// 8001) before it closes. With the whole input there and the client's end
// shut, the server's framing (trecvn) yields requests of 1024 bytes and the
// rest, one after another; the target cuts the input the same way in memory,
// without a socket or a wait per input (the framing's waits and pauses have
// tests of their own). Each request goes through parse_data on this
// process's settings files, with a stand-in for the reader service loop that
// completes each reader command as soon as it is posted. The code must be
// that of the row the request names (management/commands.h), the reply
// what that row says it is, and its text as the server sends it
// (replyText) JSON in UTF-8, the only thing the management tool can read.
#include <cJSON.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzzSupport.h"
#include "management/commands.h"
#include "managementFuzzSupport.h"
#include "state/deviceState.h"
#include "tcpserverInternal.h"

namespace {

// Sixteen requests at most: more input could not show anything new.
constexpr size_t kMaxInput = 16 * management::kRequestMax;

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool isUtf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t point = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        }
        if (byte >= 0xC2 && byte <= 0xDF) {
            extra = 1;
            point = byte & 0x1Fu;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            extra = 2;
            point = byte & 0x0Fu;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            extra = 3;
            point = byte & 0x07u;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            point = (point << 6) | (next & 0x3Fu);
        }
        if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

// A reply: one JSON object, nothing after it, with "response" 0 or 1, and
// "Data" exactly when `hasData`.
void checkReply(const std::string &reply, bool hasData)
{
    FUZZ_CHECK(!reply.empty());
    FUZZ_CHECK(isUtf8(reply));
    const char *end = nullptr;
    const management::JsonPtr parsed(cJSON_ParseWithOpts(reply.c_str(), &end, true));
    FUZZ_CHECK(parsed != nullptr && cJSON_IsObject(parsed.get()));
    const cJSON *response = cJSON_GetObjectItemCaseSensitive(parsed.get(), "response");
    FUZZ_CHECK(cJSON_IsNumber(response) &&
               (response->valuedouble == 0 || response->valuedouble == 1));
    FUZZ_CHECK((cJSON_GetObjectItemCaseSensitive(parsed.get(), "Data") != nullptr) == hasData);
}

// The row of the command the parser ran: none for code 0, which only a
// request that names no command of the table may get; else the row with
// that code, which must be the one the request names.
const management::CommandInfo *rowOf(const char *request, int code)
{
    const management::JsonPtr parsed(cJSON_Parse(request));
    const char *command = management::requestCommand(parsed.get());
    if (code == 0) {
        FUZZ_CHECK(command == nullptr || management::findCommand(command) == nullptr);
        return nullptr;
    }
    const management::CommandInfo *row = management::findCommandByCode(code);
    FUZZ_CHECK(row != nullptr);
    FUZZ_CHECK(command != nullptr && std::strcmp(command, row->name) == 0);
    return row;
}

// The reply a handler handed back is what its row says of it: data only in
// a reply 1 of a row whose kind has data, a restart only after a reply 1 of
// a row that restarts.
void checkAgainstRow(const management::CommandInfo *row, const management::CommandReply &out)
{
    FUZZ_CHECK(out.response == 0 || out.response == 1);
    const bool done = out.response == 1;
    const bool dataDue = done && row != nullptr && row->reply != management::ReplyKind::Plain;
    FUZZ_CHECK((out.data != nullptr) == dataDue);
    FUZZ_CHECK(!out.restart || (done && row != nullptr && row->restarts));
}

struct Harness {
    fuzzSupport::SettingsFiles settings;
    fuzzSupport::PromptReaderLoop loop;
    // The files are put back before an input only when one before it may
    // have changed them; the first input finds them as made.
    bool changed = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    static Harness harness;
    if (harness.changed) {
        FUZZ_CHECK(harness.settings.restore());
        harness.changed = false;
    }
    const base::Paths files = harness.settings.files();
    if (size > kMaxInput)
        size = kMaxInput;

    std::array<char, management::kRequestMax + 1> request;
    for (size_t at = 0; at < size;) {
        const size_t got = std::min(size - at, management::kRequestMax);
        request.fill('\0');
        std::memcpy(request.data(), data + at, got);
        at += got;
        management::CommandReply out;
        harness.loop.serve(true);
        const int code = management::parse_data(request.data(), &out, files);
        harness.loop.serve(false);
        const management::CommandInfo *row = rowOf(request.data(), code);
        // A command that may store is taken to have stored, whatever its reply.
        harness.changed = harness.changed || (row != nullptr && row->stores);
        checkAgainstRow(row, out);
        const bool hasData = out.data != nullptr;
        const management::JsonText reply = management::replyText(code, std::move(out));
        FUZZ_CHECK(reply != nullptr);
        checkReply(reply.get(), hasData);
    }
    return 0;
}
