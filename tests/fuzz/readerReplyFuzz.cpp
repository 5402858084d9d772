// Fuzz target: the reply frame of the card-reader module. The input is all
// that the module sends after a request: it waits on a socketpair whose
// module end is then shut for sending, so the end of the input reads as the
// silence that ends a reply on the serial line, without the 20 ms wait. The
// same bytes go through the frame exchange itself and through the two
// commands that take data out of a reply (the card number, the reader info).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/base.h"
#include "fuzzSupport.h"
#include "reader/optReader.h"
#include "state/commandCodes.h"

namespace {

// A reply frame is at most 256 bytes; more input could only stay unread.
constexpr size_t kMaxInput = 1024;
constexpr int kWaitMs = 500;
// What optFunction may write to `out`, by its contract.
constexpr int kMaxReplyData = 249;
constexpr uint8_t kUntouched = 0x5A;
constexpr int kUntouchedLen = -7;

// Frame layout: start byte, two header bytes, LEN, STATUS, LEN - 1 data
// bytes, XOR of everything between start byte and checksum, end byte.
constexpr uint8_t kStartByte = 0xAA;
constexpr uint8_t kEndByte = 0xBB;
constexpr size_t kDataOffset = 5;

// Both ends of the line; the module's end has sent the input and is shut
// for sending. fd() is -1 when the line could not be set up.
class ReplyLine {
public:
    ReplyLine(const uint8_t *data, size_t size)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        base::ScopedFd reader(fds[0]);
        module_.reset(fds[1]);
        if (base::writeAll(module_.get(), data, size) == 0 && ::shutdown(fds[1], SHUT_WR) == 0)
            reader_ = std::move(reader);
    }
    int fd() const { return reader_.get(); }

private:
    base::ScopedFd reader_;
    base::ScopedFd module_;  // open: the request written to it must not fail
};

bool allUntouched(const uint8_t *bytes, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != kUntouched)
            return false;
    }
    return true;
}

// A reply taken as valid must be a whole frame at the start of the input
// whose data is what the caller got.
void checkValidFrame(const uint8_t *data, size_t size, int outLen, uint8_t status)
{
    FUZZ_CHECK(outLen >= 0);
    const size_t len = static_cast<size_t>(outLen) + 1;
    FUZZ_CHECK(size >= len + 6);
    FUZZ_CHECK(data[0] == kStartByte);
    FUZZ_CHECK(data[3] == len);
    FUZZ_CHECK(data[4] == status);
    FUZZ_CHECK(reader::makecrc(data + 1, static_cast<int>(len) + 3) == data[len + 4]);
    FUZZ_CHECK(data[len + 5] == kEndByte);
}

// The exchange itself: 0, -2 or -1, with `out` and `outLen` as its contract
// says, and nothing written past what it reports. Gives the result and the
// data length.
int checkExchange(const uint8_t *data, size_t size, int *dataLen)
{
    const ReplyLine line(data, size);
    FUZZ_CHECK(line.fd() >= 0);
    const std::unique_ptr<uint8_t[]> out(new uint8_t[kMaxReplyData]);
    std::memset(out.get(), kUntouched, kMaxReplyData);
    int outLen = kUntouchedLen;
    const int result = reader::optFunction(line.fd(), state::OPT_READ_UID, nullptr, 0, out.get(),
                                           &outLen, kWaitMs);
    *dataLen = outLen;
    switch (result) {
    case 0:
        FUZZ_CHECK(outLen >= 0 && outLen <= kMaxReplyData);
        checkValidFrame(data, size, outLen, 0);
        FUZZ_CHECK(std::memcmp(out.get(), data + kDataOffset, static_cast<size_t>(outLen)) == 0);
        FUZZ_CHECK(allUntouched(out.get(), static_cast<size_t>(outLen), kMaxReplyData));
        break;
    case -2:
        // The module's code is the byte after STATUS (the checksum when
        // LEN is 1).
        FUZZ_CHECK(outLen == 1);
        FUZZ_CHECK(size > kDataOffset && data[4] != 0);
        checkValidFrame(data, size, data[3] - 1, data[4]);
        FUZZ_CHECK(out[0] == data[kDataOffset]);
        FUZZ_CHECK(allUntouched(out.get(), 1, kMaxReplyData));
        break;
    case -1:
        FUZZ_CHECK(outLen == kUntouchedLen);
        FUZZ_CHECK(allUntouched(out.get(), 0, kMaxReplyData));
        break;
    default:
        FUZZ_CHECK(!"optFunction gave a result outside 0, -1, -2");
    }
    return result;
}

// The card number is upper-case hex of the reply's UID bytes (data bytes 3
// on), last byte first, then a line feed: 4 or 7 bytes. Untouched on failure.
void checkCardNumber(const uint8_t *data, size_t size, int exchangeResult)
{
    const ReplyLine line(data, size);
    FUZZ_CHECK(line.fd() >= 0);
    const std::unique_ptr<char[]> card(new char[reader::kCardNumberSize]);
    std::memset(card.get(), kUntouched, reader::kCardNumberSize);
    if (reader::getReaderUid(line.fd(), card.get()) != 0) {
        FUZZ_CHECK(allUntouched(reinterpret_cast<const uint8_t *>(card.get()), 0,
                                reader::kCardNumberSize));
        return;
    }
    FUZZ_CHECK(exchangeResult == 0);
    const size_t digits = strnlen(card.get(), reader::kCardNumberSize) - 1;
    FUZZ_CHECK(digits == 8 || digits == 14);
    FUZZ_CHECK(card[digits] == '\n');
    constexpr char kHex[] = "0123456789ABCDEF";
    const size_t uidBytes = digits / 2;
    for (size_t i = 0; i < uidBytes; ++i) {
        const uint8_t byte = data[kDataOffset + 3 + uidBytes - 1 - i];
        FUZZ_CHECK(card[2 * i] == kHex[byte >> 4] && card[2 * i + 1] == kHex[byte & 0x0F]);
    }
}

// The reader info: data bytes 0, 1, 2 and 5 of a reply with at least six,
// written only on success.
void checkReaderInfo(const uint8_t *data, size_t size, int exchangeResult, int dataLen)
{
    const ReplyLine line(data, size);
    FUZZ_CHECK(line.fd() >= 0);
    uint8_t values[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    if (reader::getReaderInfo(line.fd(), &values[0], &values[1], &values[2], &values[3]) != 0) {
        FUZZ_CHECK(allUntouched(values, 0, 4));
        return;
    }
    FUZZ_CHECK(exchangeResult == 0 && dataLen >= 6);
    const uint8_t *info = data + kDataOffset;
    FUZZ_CHECK(values[0] == info[0] && values[1] == info[1] && values[2] == info[2] &&
               values[3] == info[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    if (size > kMaxInput)
        size = kMaxInput;
    int dataLen = 0;
    const int result = checkExchange(data, size, &dataLen);
    checkCardNumber(data, size, result);
    checkReaderInfo(data, size, result, dataLen);
    return 0;
}
