// Reader link: the serial port to the card-reader module, the framed
// request/reply exchange, and the module's command set.
//
// Everything here works on a plain file descriptor and runs on the reader
// service loop's thread only. No call allocates memory: the caller owns every
// buffer. Every operation returns 0 on success and -1 on failure, unless its
// comment says otherwise; failures are reported where they happen.
#pragma once

#include <cstdint>

namespace reader {

// Serial port ---------------------------------------------------------------

// Opens `path` read/write, without becoming its controlling terminal, and
// switches it to blocking mode. Returns the descriptor, or -1 after printing
// "can't open serial %s" (no line feed).
int open_port(const char *path);

// Raw mode with the given speed (2400, 4800, 9600, 115200; anything else is
// 9600), data bits (7 or 8; anything else leaves 5-bit characters), stop bits
// (1 or 2) and parity letter ('N', 'O', 'E'; upper case only). Flushes
// unread input.
int set_port(int fd, int speed, int dataBits, int stopBits, char parity);

// One wait of at most `ms` for data, then one read of up to `n` bytes.
// Returns -1 if the wait failed, 0 if nothing came in time, otherwise what
// read returned.
int tread(int fd, uint8_t *buf, int n, int ms);

// Reads up to `n` bytes, piece by piece, each with a fresh wait of `ms`;
// stops at the first silence of `ms`. Returns the count read, never negative.
int treadn(int fd, uint8_t *buf, int n, int ms);

// Why the line on `fd` can carry no more exchanges, or nullptr while it can:
// "hung up" (a USB-serial adapter unplugged, the other end of a pty closed),
// "error on the line", "not an open descriptor", or the system's reason for
// the last request optFunction could not write on it ("Input/output
// error"). Looks without waiting. A module that only stays silent leaves
// its line usable: a missing reply is no lost line.
const char *serialLineLost(int fd);

// Frame exchange --------------------------------------------------------------

// XOR of `len` bytes from `data`; 0 when len <= 0.
uint8_t makecrc(const uint8_t *data, int len);

// Size of the reply data buffer that callers of optFunction provide.
constexpr int kReplyBufferSize = 256;

// One exchange: sends command `cmd` with `len` (0..249) data bytes and waits
// at most `ms` for the reply to begin. Returns 0 for a valid reply with
// STATUS 0 (data in `out`, count in `outLen`), -2 for a valid reply with an
// error STATUS (out[0] = the module's code, outLen = 1), -1 for no valid
// reply (out and outLen untouched). `out` holds at least 249 bytes. A
// request that cannot be written in full shows as a missing reply, and
// serialLineLost then names the reason.
int optFunction(int fd, uint8_t cmd, const uint8_t *data, int len, uint8_t *out, int *outLen,
                int ms);

// Reader command set ----------------------------------------------------------

int setReaderInfo(int fd, uint8_t tRelay, uint8_t tLight, uint8_t tBuzzer, uint8_t status);
// Writes the outputs only on success.
int getReaderInfo(int fd, uint8_t *tRelay, uint8_t *tLight, uint8_t *tBuzzer, uint8_t *status);
// A flag of 0 succeeds without sending anything.
int ctrReaderBuzzer(int fd, int flag);
int ctrReaderRelay(int fd, int flag);
int ctrReaderLight(int fd, int flag);
int ctrReaderDevice(int fd, uint8_t light, uint8_t buzzer, uint8_t relay);
int ctrReaderDevLight(int fd, uint8_t light);
int ctrReaderDevBuzzer(int fd, uint8_t buzzer);
int ctrReaderDevRelay(int fd, uint8_t relay);

// Size of the card number buffer the reader service loop provides.
constexpr int kCardNumberSize = 32;

// getReaderUid's status when not one byte of a reply came within the wait:
// the module is silent (optFunction has printed its timeout line). Every
// other failure, "no card" among them, is -1: the module answered.
constexpr int kReaderSilent = -2;

// Polls for a card. On success writes the CardNumber text (upper-case hex
// UID, reversed, then "\n" and NUL; at most 16 bytes) to `cardNumber`.
// Returns 0, kReaderSilent or -1 (a reply without a card, a malformed one).
// Prints nothing of its own; the buffer is untouched on failure.
int getReaderUid(int fd, char *cardNumber);

}  // namespace reader
