#include "core/serviceLoop.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "authorisation/accessGateClient.h"
#include "state/commandCodes.h"
#include "state/deviceState.h"
#include "reader/optReader.h"
#include "storage/storage.h"

namespace {

// The reader module's UART and its line format.
constexpr char kSerialPath[] = "/dev/ttySAC1";
constexpr int kSerialSpeed = 9600;
constexpr int kSerialDataBits = 8;
constexpr int kSerialStopBits = 1;
constexpr char kSerialParity = 'N';

// Exit status when there is no reader to serve; the same as for a thread that
// cannot be started, so a service manager treats both alike.
constexpr int kFatalExitStatus = -1;

using CardNumberBuffer = std::array<char, kCardNumberSize>;

// Runs a command that the TCP thread posted and hands its outcome back. The
// command was already taken (opt back at 0x95) before the reader is spoken to.
void runPostedCommand(int fd, int code, const ReaderCommandArgs &args, const TurnOperations &ops)
{
    int outcome = -1;
    ReaderParams readBack;
    switch (code) {
    case OPT_SET_READER_INFO:
        outcome = ops.setReaderInfo(fd, args.params.tRelay, args.params.tLight, args.params.tBuzzer,
                                    args.params.status);
        break;
    case OPT_GET_READER_INFO:
        outcome = ops.getReaderInfo(fd, &readBack.tRelay, &readBack.tLight, &readBack.tBuzzer,
                                    &readBack.status);
        break;
    case OPT_CTR_BUZZER:
        outcome = ops.ctrReaderBuzzer(fd, args.action);
        break;
    case OPT_CTR_RELAY:
        outcome = ops.ctrReaderRelay(fd, args.action);
        break;
    case OPT_CTR_LIGHT:
        outcome = ops.ctrReaderLight(fd, args.action);
        break;
    case OPT_CTR_DEVICE:
        outcome = ops.ctrReaderDevice(fd, args.device.light, args.device.buzzer, args.device.relay);
        break;
    default:
        // takeReaderCommand only takes the six codes above.
        return;
    }
    const bool readValues = code == OPT_GET_READER_INFO && outcome == 0;
    completeReaderCommand(code, outcome, readValues ? &readBack : nullptr);
}

// A queued card is checked again whenever a poll reads no card. The record
// is deleted only once the service has answered; otherwise it stays for the
// next idle turn.
void retryQueuedCard(const TurnOperations &ops)
{
    PendingCardPtr pending = ops.readCardRecord();
    if (!pending)
        return;
    if (ops.accessGate(pending->cardNum) == 0)
        ops.deleteCardRecord(pending->id);
}

// Polls for a card. A card read goes to the access check; when the service
// cannot be asked, its number is queued for a later idle turn. The answer of
// a successful check is held and shown at the start of the next turn.
void runCardFlow(int fd, CardNumberBuffer &cardNumber, const TurnOperations &ops)
{
    if (ops.getReaderUid(fd, cardNumber.data()) != 0) {
        retryQueuedCard(ops);
        return;
    }
    if (ops.accessGate(cardNumber.data()) != 0)
        ops.writeCardRecord(cardNumber.data());
}

}  // namespace

const TurnOperations kDeviceOperations{
    .setReaderInfo = setReaderInfo,
    .getReaderInfo = getReaderInfo,
    .ctrReaderBuzzer = ctrReaderBuzzer,
    .ctrReaderRelay = ctrReaderRelay,
    .ctrReaderLight = ctrReaderLight,
    .ctrReaderDevice = ctrReaderDevice,
    .getReaderUid = getReaderUid,
    .accessGate = accessGate,
    .writeCardRecord = writeCardRecord,
    .readCardRecord = readCardRecord,
    .deleteCardRecord = deleteCardRecord,
};

int optHardware(int fd)
{
    return optHardware(fd, kDeviceOperations);
}

int optHardware(int fd, const TurnOperations &ops)
{
    CardNumberBuffer cardNumber{};

    DeviceAction held;
    if (takeDeviceAction(&held)) {
        ops.ctrReaderDevice(fd, held.light, held.buzzer, held.relay);
        return 0;
    }

    ReaderCommandArgs args;
    const int code = takeReaderCommand(&args);
    if (code == OPT_READ_UID)
        runCardFlow(fd, cardNumber, ops);
    else if (isReaderCommand(code))
        runPostedCommand(fd, code, args, ops);
    // 0x96 and any other value: nothing to do in this turn.
    return 0;
}

void handle_event()
{
    const int fd = open_port(kSerialPath);
    if (fd < 0) {
        // No reader to serve: running turns on an invalid descriptor would
        // only spin. Ending the process lets the board's service manager
        // report the failure and start the daemon again once the UART is
        // there. open_port has printed its message; exit flushes it.
        std::exit(kFatalExitStatus);
    }
    // A failed configuration leaves the line as it was; the loop runs anyway.
    set_port(fd, kSerialSpeed, kSerialDataBits, kSerialStopBits, kSerialParity);
    for (;;)
        optHardware(fd);
}
