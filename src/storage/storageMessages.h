// Diagnostic texts of the storage subsystem, in one place. They are printed on
// standard output, the daemon's log, with base::logPrintf. Formats are char
// arrays so that the compiler checks every use.
#pragma once

namespace storageMessages {

// SQLite's own text (connection error, failed query) as a line.
inline constexpr char kSqliteLine[] = "%s\n";
// SQLite's own text after a failed change, bare: the next line printed by the
// process follows it on the same line.
inline constexpr char kSqliteBare[] = "%s";
// A database that could not be opened, with the file named: SQLite's text,
// then the system's reason when SQLite had one.
inline constexpr char kOpenFailedBecause[] = "Can't open database %s: %s (%s)\n";
inline constexpr char kOpenFailed[] = "Can't open database %s: %s\n";
// A stored service URL the access check will not use, and why.
inline constexpr char kUrlSendsPassword[] =
    "%s: serverUrl of row 1 is an http:// URL with a user part, whose password would be sent "
    "in clear: not used\n";
// An update of the reader settings that found no row 1 to change.
inline constexpr char kNoRowOne[] = "%s: table readerInfo has no row 1, nothing stored\n";
// A network settings file that could not be replaced; the path is the file's
// own, so the shipped file gives "Write /etc/eth0-setting failed".
inline constexpr char kNetWriteFailed[] = "Write %s failed";

}  // namespace storageMessages
