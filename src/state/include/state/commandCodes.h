// The reader's command codes: the opcode bytes of reader frames, which the
// shared device state carries from the command server to the reader
// service loop. The management servers' own outcome codes are theirs, in
// their command tables (management/commands.h).
#pragma once

namespace state {

enum : int {
    OPT_SET_READER_INFO = 0x90,
    OPT_GET_READER_INFO = 0x91,
    OPT_CTR_BUZZER = 0x92,
    OPT_CTR_RELAY = 0x93,
    OPT_CTR_LIGHT = 0x94,
    OPT_READ_UID = 0x95,  // also the idle value of the command slot
    // 0x96 is no code: a turn that finds it does nothing
    OPT_CTR_DEVICE = 0x97,
};

}  // namespace state
