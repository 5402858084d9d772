// The [management] switches that every listener honours, set once by the
// start-up chain before a server's thread starts (and by tests), read by
// the servers after that.
#pragma once

namespace management {

struct Switches {
    bool relay = true;      // false: no management command switches the relay
    bool udpSetNet = true;  // false: UDP ignores CMD_SetNetConf
    bool discovery = true;  // false: UDP ignores CMD_SearchReader
};

// Replaces the switches; the defaults are the ports as they always were.
// Not for a time when a server's thread runs.
void setSwitches(const Switches &switches);
const Switches &switches();

}  // namespace management
