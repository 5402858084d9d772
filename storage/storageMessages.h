// Diagnostic texts of the storage subsystem, in one place, and the helper
// that prints them on standard output (the daemon's log).
#pragma once

namespace storageMessages {

// SQLite's own text (connection error, failed query) as a line.
constexpr const char *kSqliteLine = "%s\n";
// SQLite's own text after a failed change, bare: the next line printed by the
// process follows it on the same line.
constexpr const char *kSqliteBare = "%s";
// A network settings file that could not be replaced; the path is the file's
// own, so the shipped file gives "Write /etc/eth0-setting failed".
constexpr const char *kNetWriteFailed = "Write %s failed";

}  // namespace storageMessages

// printf to standard output; nothing is added to the text.
void storagePrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
