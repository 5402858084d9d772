/*
 * Passes one command at a time from a submitting thread to the loop through a single slot. A
 * submitter waits for Idle, stores its arguments and sets Posted; the loop's take sets Running,
 * and its completion sets Done once the reader has been dealt with. The submitter then collects
 * the outcome and sets Idle, which lets the next one in. A command that is taken must be
 * completed, or its submitter and those queued behind it sleep forever.
 */
#include "state/deviceState.h"

namespace state {

pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// The command slot: the code the loop finds, the slot's state, the arguments
// of the posted command and its outcome. Guarded by `mutex`; `cond` is
// broadcast at every change a waiter may be waiting for.
struct DeviceState {
    int32_t opt = OPT_READ_UID;
    SlotState slotState = SlotState::Idle;
    uint8_t tRelay = 0;
    uint8_t tLight = 0;
    uint8_t tBuzzer = 0;
    uint8_t status = 0;
    int32_t action = 0;
    uint8_t actLight = 0;
    uint8_t actBuzzer = 0;
    uint8_t actRelay = 0;
    int32_t result = 0;
};

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
DeviceState deviceState;

// Scoped hold of `mutex`; the state operations below are all short steps.
class MutexHold {
public:
    MutexHold() { pthread_mutex_lock(&mutex); }
    ~MutexHold() { pthread_mutex_unlock(&mutex); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;
};

void waitFor(SlotState wanted)
{
    // Re-checked after every wake-up: a broadcast meant for another state
    // change, or a spurious one, changes nothing.
    while (deviceState.slotState != wanted)
        pthread_cond_wait(&cond, &mutex);
}

}  // namespace

bool isReaderCommand(int code)
{
    // A list and not a range test: 0x95 and 0x96 lie between the commands and must give false.
    switch (code) {
    case OPT_SET_READER_INFO:
    case OPT_GET_READER_INFO:
    case OPT_CTR_BUZZER:
    case OPT_CTR_RELAY:
    case OPT_CTR_LIGHT:
    case OPT_CTR_DEVICE:
        return true;
    default:
        return false;
    }
}

int submitReaderCommand(int code, const ReaderCommandArgs &args, ReaderParams *readBack)
{
    // Held to the end of the call, yet the loop can get in: pthread_cond_wait gives the mutex up
    // while it sleeps and holds it again when it returns.
    MutexHold hold;
    waitFor(SlotState::Idle);

    // Only the members this code uses are written; the others keep what earlier commands left
    // there.
    switch (code) {
    case OPT_SET_READER_INFO:
        deviceState.tRelay = args.params.tRelay;
        deviceState.tLight = args.params.tLight;
        deviceState.tBuzzer = args.params.tBuzzer;
        deviceState.status = args.params.status;
        break;
    case OPT_CTR_BUZZER:
    case OPT_CTR_RELAY:
    case OPT_CTR_LIGHT:
        deviceState.action = args.action;
        break;
    case OPT_CTR_DEVICE:
        deviceState.actLight = args.device.light;
        deviceState.actBuzzer = args.device.buzzer;
        deviceState.actRelay = args.device.relay;
        break;
    default:
        break;
    }
    deviceState.opt = code;
    // Nothing is broadcast here: takeReaderCommand does not sleep on `cond`, it finds the code
    // when the loop next calls it.
    deviceState.slotState = SlotState::Posted;

    // The outcome cannot reach another submitter: the others are held at the wait for Idle until
    // this one sets it below.
    waitFor(SlotState::Done);
    const int outcome = deviceState.result;
    if (code == OPT_GET_READER_INFO && outcome == 0 && readBack != nullptr) {
        readBack->tRelay = deviceState.tRelay;
        readBack->tLight = deviceState.tLight;
        readBack->tBuzzer = deviceState.tBuzzer;
        readBack->status = deviceState.status;
    }
    deviceState.slotState = SlotState::Idle;
    pthread_cond_broadcast(&cond);
    return outcome;
}

int takeReaderCommand(ReaderCommandArgs *args)
{
    MutexHold hold;
    const int code = deviceState.opt;
    if (!isReaderCommand(code))
        return code;

    args->params = ReaderParams{deviceState.tRelay, deviceState.tLight, deviceState.tBuzzer,
                                deviceState.status};
    args->action = deviceState.action;
    args->device = DeviceAction{deviceState.actLight, deviceState.actBuzzer, deviceState.actRelay};
    // With the code back at 0x95 the next turn cannot take the same command twice, and Running
    // keeps new submitters out meanwhile.
    deviceState.opt = OPT_READ_UID;
    deviceState.slotState = SlotState::Running;
    return code;
}

void completeReaderCommand(int code, int outcome, const ReaderParams *readValues)
{
    MutexHold hold;
    if (code == OPT_GET_READER_INFO && outcome == 0 && readValues != nullptr) {
        deviceState.tRelay = readValues->tRelay;
        deviceState.tLight = readValues->tLight;
        deviceState.tBuzzer = readValues->tBuzzer;
        deviceState.status = readValues->status;
    }
    deviceState.result = outcome;
    deviceState.slotState = SlotState::Done;
    // A broadcast and not a signal: submitters waiting for Idle sleep on the same `cond`, and a
    // single wake-up could go to one of them and be lost.
    pthread_cond_broadcast(&cond);
}

CommandSlotView viewCommandSlot()
{
    MutexHold hold;
    return CommandSlotView{deviceState.opt, deviceState.slotState,
                           ReaderParams{deviceState.tRelay, deviceState.tLight, deviceState.tBuzzer,
                                        deviceState.status}};
}

int placeNonCommandCode(int value)
{
    MutexHold hold;
    // A value stored over a Posted command would hide it from the loop, and its submitter would
    // never be woken.
    if (isReaderCommand(value) || deviceState.slotState != SlotState::Idle)
        return -1;
    deviceState.opt = value;
    return 0;
}

}  // namespace state
