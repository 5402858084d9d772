// Shared device state: the one place where the threads of readerd meet.
//
// The TCP management thread hands a reader command to the reader service loop
// through the command slot and waits for that very command's outcome.
// Database statements are serialised by the process-wide reader/writer lock,
// rwlock.
//
// The command slot is private to this unit; every thread reaches it through
// the functions below only.
//
// Locking rules:
//  - the command slot is read and written only under the slot's own mutex,
//    which each operation below holds for its short steps alone, never across
//    a reader exchange, an access check or a database statement; a submitter
//    sleeps on the slot's condition variable, which releases the mutex;
//  - rwlock is taken by storage around each database statement alone
//    (read side for a query, write side for a change), and is never held
//    together with the slot's mutex: no operation below takes it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "state/commandCodes.h"

namespace state {

// Created with default attributes before any thread starts (static
// initialisation), and never destroyed; so are the slot's mutex and condition
// variable.
extern pthread_rwlock_t rwlock;

// Idle: free for the next submitter. Posted: a command waits for the loop.
// Running: the loop has taken it and is talking to the reader. Done: its
// outcome waits for the submitter, which sets the slot Idle again.
enum class SlotState { Idle, Posted, Running, Done };

// The four reader parameters, in the order the reader carries them.
struct ReaderParams {
    uint8_t tRelay = 0;
    uint8_t tLight = 0;
    uint8_t tBuzzer = 0;
    uint8_t status = 0;
};

// Light, buzzer and relay of a combined device-control command (0x97).
struct DeviceAction {
    uint8_t light = 0;
    uint8_t buzzer = 0;
    uint8_t relay = 0;
};

// Arguments of a reader command; each code reads only its own members:
// 0x90 `params`, 0x92/0x93/0x94 `action`, 0x97 `device`, 0x91 none.
struct ReaderCommandArgs {
    ReaderParams params;
    int32_t action = 0;
    DeviceAction device;
};

// True for the six codes that are posted to the loop: 0x90 to 0x94 and 0x97.
bool isReaderCommand(int code);

// Posts `code` (0x90, 0x91, 0x92, 0x93, 0x94 or 0x97) with its arguments and
// blocks, without a time limit, until the loop has carried out that very
// command. Returns its outcome, 0 or -1. For 0x91 with outcome 0 the values
// read from the reader are copied to `readBack` when it is given. Waits for
// the slot to be Idle first, so a posted command is never replaced. Never
// call it on the loop's own thread.
int submitReaderCommand(int code, const ReaderCommandArgs &args, ReaderParams *readBack = nullptr);

// Loop side. Returns the code found in `opt`. For a reader command code the
// command is taken: its arguments are copied to `args`, `opt` goes back to
// 0x95 and the slot to Running before the reader is spoken to. Any other
// value (0x95 normally) is returned as it is and nothing changes.
int takeReaderCommand(ReaderCommandArgs *args);

// Loop side. Stores the outcome of the command taken in this turn (for 0x91
// with outcome 0 also the values read, given in `readValues`) and wakes the
// submitter.
void completeReaderCommand(int code, int outcome, const ReaderParams *readValues = nullptr);

// For tests and diagnostics --------------------------------------------------

// What the command slot holds, copied under the slot's mutex. The threads
// never meet through it; they use the operations above.
struct CommandSlotView {
    int code;  // what takeReaderCommand would find; 0x95 when idle
    SlotState state;
    ReaderParams params;  // as last posted with 0x90 or read back with 0x91
};
CommandSlotView viewCommandSlot();

// Stores `value` as the slot's code while the slot is Idle, for a value that
// is no reader command (0x95, the 0x96 gap, 0x00, a management code): the way
// to show that a turn which finds such a value leaves it alone. Returns 0, or
// -1 with nothing changed for a reader command code (only
// submitReaderCommand posts those) or a slot that is not Idle.
int placeNonCommandCode(int value);

}  // namespace state
