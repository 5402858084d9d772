// Fuzz target: what a management client sends to the command server (TCP
// 8001) before it closes. The bytes wait on a socketpair whose client end is
// then shut for sending, so that trecvn frames them as the server does
// (requests of at most 1024 bytes, each read ending at the end of the
// input instead of a 200 ms pause) and does not wait. Each request goes
// through parse_data on this process's settings files, with a stand-in for
// the reader service loop that completes the reader commands; the queries
// then compose their data reply, which must be JSON in UTF-8, the only
// thing the management tool can read.
#include <cJSON.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fakeReaderLoop.h"
#include "fuzzSupport.h"
#include "managementFuzzSupport.h"
#include "tcpserverInternal.h"

namespace {

// Sixteen requests at most: more input could not show anything new and
// would not fit the socketpair's buffer before trecvn reads it.
constexpr size_t kMaxInput = 16 * tcpserver::kRequestMax;

// What the stand-in loop gives back for 0x91.
constexpr ReaderParams kReadValues{3, 4, 5, 6};

// A client end that has sent the input and shut its sending side, and the
// server end the server reads from. server() is -1 when the pair could not be
// set up.
class Connection {
public:
    Connection(const uint8_t *data, size_t size)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        base::ScopedFd server(fds[0]);
        client_.reset(fds[1]);
        if (base::writeAll(client_.get(), data, size) == 0 && ::shutdown(fds[1], SHUT_WR) == 0)
            server_ = std::move(server);
    }
    int server() const { return server_.get(); }

    // What the server has sent since the last call.
    std::string received() const
    {
        std::string got;
        std::array<char, 4096> buffer;
        ssize_t n;
        while ((n = ::recv(client_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
            got.append(buffer.data(), static_cast<size_t>(n));
        return got;
    }

private:
    base::ScopedFd server_;
    base::ScopedFd client_;
};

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

// A data reply: one JSON object, nothing after it, with "response" 0 or 1.
void checkReply(const std::string &reply)
{
    FUZZ_CHECK(!reply.empty());
    FUZZ_CHECK(isUtf8(reply));
    const char *end = nullptr;
    const JsonPtr parsed(cJSON_ParseWithOpts(reply.c_str(), &end, true));
    FUZZ_CHECK(parsed != nullptr && cJSON_IsObject(parsed.get()));
    const cJSON *response = cJSON_GetObjectItemCaseSensitive(parsed.get(), "response");
    FUZZ_CHECK(cJSON_IsNumber(response) &&
               (response->valuedouble == 0 || response->valuedouble == 1));
}

bool isOutcomeCode(int code)
{
    switch (code) {
    case 0:
    case OPT_SET_READER_INFO:
    case OPT_GET_READER_INFO:
    case OPT_CTR_BUZZER:
    case OPT_CTR_RELAY:
    case OPT_CTR_LIGHT:
    case OPT_CTR_DEVICE:
    case OPT_SET_NET_CONF:
    case OPT_GET_NET_CONF:
    case OPT_SET_URL:
    case OPT_GET_URL:
        return true;
    default:
        return false;
    }
}

// The replies that carry data read what the requests before them stored.
bool hasDataReply(int code, const tcpserver::CommandOutcome &out)
{
    return (code == OPT_GET_READER_INFO && out.outcome == 0) || code == OPT_GET_NET_CONF ||
           code == OPT_GET_URL;
}

struct Harness {
    fuzzSupport::SettingsFiles settings;
    testSupport::FakeReaderLoop loop{0, kReadValues};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    static Harness harness;
    FUZZ_CHECK(harness.settings.restore());
    const ManagementFiles files = harness.settings.files();
    if (size > kMaxInput)
        size = kMaxInput;

    const Connection connection(data, size);
    FUZZ_CHECK(connection.server() >= 0);
    std::array<char, tcpserver::kRequestMax + 1> request;
    for (;;) {
        request.fill('\0');
        const int got = tcpserver::trecvn(connection.server(), request.data(),
                                          tcpserver::kRequestMax, tcpserver::kBurstPauseMs);
        if (got <= 0)
            break;
        FUZZ_CHECK(static_cast<size_t>(got) <= tcpserver::kRequestMax);
        tcpserver::CommandOutcome out;
        const int code = tcpserver::parse_data(request.data(), &out, files);
        FUZZ_CHECK(isOutcomeCode(code));
        FUZZ_CHECK(out.outcome == 0 || out.outcome == -1);
        if (hasDataReply(code, out)) {
            tcpserver::response_info(connection.server(), code, out.params, files);
            checkReply(connection.received());
        }
    }
    return 0;
}
