// The start-up chain's texts, each with its priority, on standard output.
// The room's namespace is the program's name: "daemon" is taken by the C
// library's daemon(3), which <unistd.h> declares in the global namespace.
#pragma once

#include "base/base.h"

namespace readerd {

using base::LogPriority;
using base::LogText;

// A management thread that could not be started; no line end.
inline constexpr LogText kThreadCreateFailed{LogPriority::error, "can't create thread: %s"};
// The first line of the log: which build runs.
inline constexpr LogText kStarting{LogPriority::info, "readerd %s starting\n"};

// [offline] mode = cached: on, with its bounds; or off, and why.
inline constexpr LogText kOfflineCached{
    LogPriority::info,
    "Offline mode cached: cards granted within %us pass while the service gives no answer (at "
    "most %u cards; %u ms deadline while it is down)\n"};
inline constexpr LogText kOfflineNoFolder{LogPriority::warning,
                                          "Offline cache off: no folder %s; offline mode closed\n"};
inline constexpr LogText kOfflineNotOpened{
    LogPriority::warning, "Offline cache off: %s cannot be opened: %s; offline mode closed\n"};

}  // namespace readerd
