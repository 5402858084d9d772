// The storage room's texts, each with its priority. They are printed on
// standard output, the daemon's log.
#pragma once

#include "base/base.h"

namespace storage {

using base::LogPriority;
using base::LogText;

// SQLite's own text (connection error, failed query) as a line.
inline constexpr LogText kSqliteLine{LogPriority::error, "%s\n"};
// SQLite's own text after a failed change, bare: the next line printed by the
// process follows it on the same line.
inline constexpr LogText kSqliteBare{LogPriority::error, "%s"};
// A database that could not be opened, with the file named: SQLite's text,
// then the system's reason when SQLite had one.
inline constexpr LogText kOpenFailedBecause{LogPriority::error,
                                            "Can't open database %s: %s (%s)\n"};
inline constexpr LogText kOpenFailed{LogPriority::error, "Can't open database %s: %s\n"};
// A stored service URL the access check will not use, and why.
inline constexpr LogText kUrlSendsPassword{
    LogPriority::error,
    "%s: serverUrl of row 1 is an http:// URL with a user part, whose password would be sent "
    "in clear: not used\n"};
// An update of the reader settings that found no row 1 to change.
inline constexpr LogText kNoRowOne{LogPriority::warning,
                                   "%s: table readerInfo has no row 1, nothing stored\n"};
// A network settings file that could not be replaced; the path is the file's
// own, so the shipped file gives "Write /etc/eth0-setting failed".
inline constexpr LogText kNetWriteFailed{LogPriority::error, "Write %s failed"};
// The event store could not be written (disk full, read-only): its file and
// SQLite's text. At most once a minute; the cards go on.
inline constexpr LogText kEventsNotStored{LogPriority::warning, "Events not stored in %s: %s\n"};

}  // namespace storage
