// Supervision by the service manager (systemd): what the reader service
// loop hears of the start-up chain.
#pragma once

#include "base/base.h"
#include "loop/serviceLoop.h"

namespace readerd {

// With NOTIFY_SOCKET set: a supervisor that sends READY=1 once the line is
// open (the management servers listen by then), and after the turns, at
// most once a second, WATCHDOG=1 with a STATUS= line of the queue's length
// and the time of the last answered check. Without NOTIFY_SOCKET (the init
// script, the device sandbox, a shell): an empty one, and the loop runs as
// it does alone. The queue is counted in `files`' card database; `files`
// outlive the loop.
loop::LoopSupervisor serviceManagerSupervisor(const base::Paths &files);

}  // namespace readerd
