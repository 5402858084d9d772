// The one byte-sized code space of readerd.
//
// Reader command codes are the opcode bytes of reader frames. Management
// outcome codes are what the request parsers of the two management servers
// hand back to their own loops; they never enter the shared device state.
#pragma once

enum : int {
    // reader commands
    OPT_SET_READER_INFO = 0x90,
    OPT_GET_READER_INFO = 0x91,
    OPT_CTR_BUZZER = 0x92,
    OPT_CTR_RELAY = 0x93,
    OPT_CTR_LIGHT = 0x94,
    OPT_READ_UID = 0x95,  // also the idle value of the command slot
    // 0x96 is no code: a turn that finds it does nothing
    OPT_CTR_DEVICE = 0x97,

    // management outcomes
    OPT_SET_NET_CONF = 0x10,
    OPT_GET_NET_CONF = 0x11,
    OPT_SET_URL = 0x12,
    OPT_GET_URL = 0x13,
    OPT_SEARCH_READER = 0x20,
};
