#include "reader/optReader.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/base.h"
#include "messages.h"
#include "state/commandCodes.h"

namespace reader {

namespace {

// The card number's text: the UID's bytes, last first, as hexadecimal digits.
constexpr char kCardNumber4[] = "%02X%02X%02X%02X\n";
constexpr char kCardNumber7[] = "%02X%02X%02X%02X%02X%02X%02X\n";

// Frame layout: start byte, two header bytes, LEN, CMD or STATUS, data,
// XOR of everything between start byte and checksum, end byte.
constexpr uint8_t kStartByte = 0xAA;
constexpr uint8_t kEndByte = 0xBB;
constexpr int kLenOffset = 3;
constexpr int kCodeOffset = 4;  // CMD in a request, STATUS in a reply
constexpr int kDataOffset = 5;
constexpr int kFrameOverhead = 6;  // a frame is LEN + 6 bytes
constexpr int kFrameBufferSize = 256;
constexpr int kMaxRequestData = kFrameBufferSize - kFrameOverhead - 1;  // 249
// The largest LEN whose end byte (offset LEN + 5) still lies in the buffer.
constexpr int kMaxReplyLen = kFrameBufferSize - kFrameOverhead;  // 250
constexpr int kInterByteSilenceMs = 20;
constexpr int kCommandTimeoutMs = 500;

using FrameBuffer = std::array<uint8_t, kFrameBufferSize>;

// The last request that could not be written: on which descriptor, and the
// system's error. Only the reader service loop's thread writes requests, so
// this needs no lock; a request written in full on that descriptor clears it.
struct FailedWrite {
    int fd = -1;
    int error = 0;
};
FailedWrite lastFailedWrite;

// What the framer made of the bytes that came after a request.
enum class ReplyState {
    Valid,        // STATUS 0
    ErrorStatus,  // well-formed, the module reports an error
    NoStartByte,
    BadLength,
    BadChecksum,
    BadEndByte,
};

speed_t lineSpeed(int speed)
{
    switch (speed) {
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 115200:
        return B115200;
    default:  // 9600 and every speed we do not know
        return B9600;
    }
}

int buildRequest(FrameBuffer &tx, uint8_t cmd, const uint8_t *data, int len)
{
    tx[0] = kStartByte;
    tx[1] = 0x00;
    tx[2] = 0x00;
    tx[kLenOffset] = static_cast<uint8_t>(len + 1);
    tx[kCodeOffset] = cmd;
    if (len > 0) {
        std::memcpy(&tx[kDataOffset], data, static_cast<size_t>(len));
    }
    tx[kDataOffset + len] = makecrc(&tx[1], len + 4);
    tx[kDataOffset + len + 1] = kEndByte;
    return len + 7;
}

// The reply must start at the very first byte read; bytes that never came
// read as 0 from the zero-filled buffer.
ReplyState checkReply(const FrameBuffer &rx)
{
    if (rx[0] != kStartByte) {
        return ReplyState::NoStartByte;
    }
    const int len = rx[kLenOffset];
    if (len < 1 || len > kMaxReplyLen) {
        return ReplyState::BadLength;
    }
    if (rx[len + 4] != makecrc(&rx[1], len + 3)) {
        return ReplyState::BadChecksum;
    }
    if (rx[len + 5] != kEndByte) {
        return ReplyState::BadEndByte;
    }
    return rx[kCodeOffset] == 0 ? ReplyState::Valid : ReplyState::ErrorStatus;
}

// The outcome of one command exchange, in a zero-filled reply buffer.
struct Reply {
    std::array<uint8_t, kReplyBufferSize> data{};
    int len = 0;
    int result = -1;
    bool silent = false;  // not one byte came in time

    // The byte a command's error line shows. After -2 it is the module's
    // error code. When the module sent no code (no reply, a malformed reply,
    // a short 0x91 reply, whose first byte is a parameter and not a code) it
    // is 00, the untouched first byte of the zero-filled buffer: a module
    // that reports a failing STATUS hardly uses 00, the value of success, as
    // its code, and a missing reply is told apart by the timeout line that
    // comes before.
    unsigned errorByte() const { return result == -2 ? data[0] : 0u; }
};

int transact(int fd, uint8_t cmd, const uint8_t *data, int len, uint8_t *out, int *outLen, int ms,
             bool *silent);

// One command exchange with the fixed timeout.
Reply exchange(int fd, uint8_t cmd, std::span<const uint8_t> request = {})
{
    Reply reply;
    reply.result = transact(fd, cmd, request.data(), static_cast<int>(request.size()),
                            reply.data.data(), &reply.len, kCommandTimeoutMs, &reply.silent);
    return reply;
}

// Prints the error line of the failed command `command` and gives -1.
int reportFailure(const char *command, const Reply &reply)
{
    base::log<kCommandFailed>(command, reply.errorByte());
    return -1;
}

// A command whose reply carries nothing to keep: 0 when the module took it,
// otherwise -1 after its error line.
int plainCommand(int fd, uint8_t cmd, std::span<const uint8_t> request, const char *command)
{
    const Reply reply = exchange(fd, cmd, request);
    return reply.result == 0 ? 0 : reportFailure(command, reply);
}

// The single-output controls send only when their flag is set; the flag
// value itself never goes on the wire.
int switchOutput(int fd, int flag, uint8_t cmd, const char *command)
{
    return flag == 0 ? 0 : plainCommand(fd, cmd, {}, command);
}

}  // namespace

// Serial port ---------------------------------------------------------------

int open_port(const char *path)
{
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        base::log<kOpenFailed>(path);
        return -1;
    }
    // Blocking from here on; the port is usable (if non-blocking) even when
    // this fails, so the caller still gets it.
    if (fcntl(fd, F_SETFL, 0) < 0) {
        base::log<kFcntlFailed>();
    }
    return fd;
}

int set_port(int fd, int speed, int dataBits, int stopBits, char parity)
{
    termios current{};
    if (tcgetattr(fd, &current) != 0) {
        base::logSystemError(kTcgetattrFailed);
        return -1;
    }

    // Start from nothing: no input or output processing, no echo, no
    // signals, no flow control, all control characters 0.
    termios next{};
    next.c_cflag |= CLOCAL | CREAD;

    next.c_cflag &= ~CSIZE;
    if (dataBits == 7) {
        next.c_cflag |= CS7;
    } else if (dataBits == 8) {
        next.c_cflag |= CS8;
    }

    switch (parity) {
    case 'N':
        next.c_cflag &= ~PARENB;
        break;
    case 'O':
        next.c_cflag |= PARENB | PARODD;
        next.c_iflag |= INPCK | ISTRIP;
        break;
    case 'E':
        next.c_cflag |= PARENB;
        next.c_cflag &= ~PARODD;
        next.c_iflag |= INPCK | ISTRIP;
        break;
    default:  // lower case and anything else: no parity
        break;
    }

    const speed_t baud = lineSpeed(speed);
    cfsetispeed(&next, baud);
    cfsetospeed(&next, baud);

    if (stopBits == 1) {
        next.c_cflag &= ~CSTOPB;
    } else if (stopBits == 2) {
        next.c_cflag |= CSTOPB;
    }

    // A read returns at once with what is waiting; select does the waiting.
    next.c_cc[VTIME] = 0;
    next.c_cc[VMIN] = 0;

    // Whatever came before the line was set up is noise.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &next) != 0) {
        base::logSystemError(kTcsetattrFailed);
        return -1;
    }
    return 0;
}

int tread(int fd, uint8_t *buf, int n, int ms)
{
    const int ready = base::waitReadable(fd, ms, kSelectFailed);
    if (ready <= 0) {
        return ready;
    }
    return static_cast<int>(read(fd, buf, n < 0 ? 0 : static_cast<size_t>(n)));
}

int treadn(int fd, uint8_t *buf, int n, int ms)
{
    int total = 0;
    int remaining = n;
    while (remaining > 0) {
        const int got = tread(fd, buf + total, remaining, ms);
        if (got <= 0) {
            break;
        }
        total += got;
        remaining -= got;
    }
    return total;
}

const char *serialLineLost(int fd)
{
    // A look, not a wait: a hung-up line reports it at once, a live one
    // that is merely silent reports nothing.
    pollfd line{fd, POLLIN, 0};
    if (poll(&line, 1, 0) < 0)
        return errno == EINTR ? nullptr : std::strerror(errno);  // a signal: look next time
    if ((line.revents & POLLNVAL) != 0)
        return kLineNotOpen;
    if ((line.revents & POLLHUP) != 0)
        return kLineHungUp;
    if ((line.revents & POLLERR) != 0)
        return kLineError;
    if (lastFailedWrite.fd == fd && fd >= 0)
        return std::strerror(lastFailedWrite.error);
    return nullptr;
}

// Frame exchange --------------------------------------------------------------

uint8_t makecrc(const uint8_t *data, int len)
{
    uint8_t crc = 0;
    for (int i = 0; i < len; ++i) {
        crc ^= data[i];
    }
    return crc;
}

int optFunction(int fd, uint8_t cmd, const uint8_t *data, int len, uint8_t *out, int *outLen,
                int ms)
{
    bool silent = false;
    return transact(fd, cmd, data, len, out, outLen, ms, &silent);
}

namespace {

// optFunction's exchange; `*silent` tells a module that sent nothing in
// time (the timeout line) from one whose bytes made no valid reply.
int transact(int fd, uint8_t cmd, const uint8_t *data, int len, uint8_t *out, int *outLen, int ms,
             bool *silent)
{
    // A request that does not fit the send buffer, or data that is not
    // there, would be read or written out of bounds: refuse it unsent.
    if (len < 0 || len > kMaxRequestData || (len > 0 && data == nullptr) || out == nullptr ||
        outLen == nullptr) {
        return -1;
    }

    FrameBuffer tx{};
    FrameBuffer rx{};
    const int requestSize = buildRequest(tx, cmd, data, len);

    // A request that did not go out in full shows here as a missing reply,
    // as it always has; the failure is kept, so that serialLineLost can tell
    // the loop that the line is gone (an adapter unplugged, a module that
    // died) rather than merely silent.
    if (base::writeAll(fd, tx.data(), static_cast<size_t>(requestSize)) != 0)
        lastFailedWrite = {fd, errno};
    else if (lastFailedWrite.fd == fd)
        lastFailedWrite = {};

    const int ready = base::waitReadable(fd, ms, kSelectFailed);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0) {
        base::log<kRecvTimeout>();
        *silent = true;
        return -1;
    }

    // The count is not needed: the reply is parsed at fixed offsets and what
    // did not come reads as 0.
    treadn(fd, rx.data(), kFrameBufferSize, kInterByteSilenceMs);

    switch (checkReply(rx)) {
    case ReplyState::Valid: {
        const int dataLen = rx[kLenOffset] - 1;
        std::memcpy(out, &rx[kDataOffset], static_cast<size_t>(dataLen));
        *outLen = dataLen;
        return 0;
    }
    case ReplyState::ErrorStatus:
        out[0] = rx[kDataOffset];
        *outLen = 1;
        return -2;
    case ReplyState::NoStartByte:
    case ReplyState::BadLength:
    case ReplyState::BadChecksum:
    case ReplyState::BadEndByte:
        break;
    }
    return -1;
}

}  // namespace

// Reader command set ----------------------------------------------------------

int setReaderInfo(int fd, uint8_t tRelay, uint8_t tLight, uint8_t tBuzzer, uint8_t status)
{
    const std::array<uint8_t, 6> request{tRelay, tLight, tBuzzer, 0x00, 0x01, status};
    return plainCommand(fd, state::OPT_SET_READER_INFO, request, kSetReaderInfo);
}

int getReaderInfo(int fd, uint8_t *tRelay, uint8_t *tLight, uint8_t *tBuzzer, uint8_t *status)
{
    constexpr int kInfoSize = 6;
    const Reply reply = exchange(fd, state::OPT_GET_READER_INFO);
    if (reply.result == 0 && reply.len >= kInfoSize) {
        *tRelay = reply.data[0];
        *tLight = reply.data[1];
        *tBuzzer = reply.data[2];
        *status = reply.data[5];
        return 0;
    }
    return reportFailure(kGetReaderInfo, reply);
}

int ctrReaderBuzzer(int fd, int flag)
{
    return switchOutput(fd, flag, state::OPT_CTR_BUZZER, kCtrBuzzer);
}

int ctrReaderRelay(int fd, int flag)
{
    return switchOutput(fd, flag, state::OPT_CTR_RELAY, kCtrRelay);
}

int ctrReaderLight(int fd, int flag)
{
    return switchOutput(fd, flag, state::OPT_CTR_LIGHT, kCtrLight);
}

int ctrReaderDevice(int fd, uint8_t light, uint8_t buzzer, uint8_t relay)
{
    const std::array<uint8_t, 3> request{light, buzzer, relay};
    return plainCommand(fd, state::OPT_CTR_DEVICE, request, kCtrDevice);
}

int ctrReaderDevLight(int fd, uint8_t light)
{
    return ctrReaderDevice(fd, light, 0x00, 0x00);
}

int ctrReaderDevBuzzer(int fd, uint8_t buzzer)
{
    return ctrReaderDevice(fd, 0x00, buzzer, 0x00);
}

int ctrReaderDevRelay(int fd, uint8_t relay)
{
    return ctrReaderDevice(fd, 0x00, 0x00, relay);
}

int getReaderUid(int fd, char *cardNumber)
{
    // Data bytes 0..2 are unused; the UID follows, least significant first.
    constexpr int kUidOffset = 3;
    constexpr int kShortUidData = kUidOffset + 4;
    constexpr int kLongUidData = kUidOffset + 7;
    constexpr size_t kCardNumberText = 16;  // 14 digits, line feed, NUL

    const Reply reply = exchange(fd, state::OPT_READ_UID);
    if (reply.silent) {
        return kReaderSilent;
    }
    if (reply.result != 0) {
        return -1;
    }
    const uint8_t *uid = &reply.data[kUidOffset];
    if (reply.len == kShortUidData) {
        snprintf(cardNumber, kCardNumberText, kCardNumber4, unsigned{uid[3]}, unsigned{uid[2]},
                 unsigned{uid[1]}, unsigned{uid[0]});
        return 0;
    }
    if (reply.len >= kLongUidData) {
        snprintf(cardNumber, kCardNumberText, kCardNumber7, unsigned{uid[6]}, unsigned{uid[5]},
                 unsigned{uid[4]}, unsigned{uid[3]}, unsigned{uid[2]}, unsigned{uid[1]},
                 unsigned{uid[0]});
        return 0;
    }
    return -1;
}

}  // namespace reader
