// The form of storage's files as a board is provisioned with them: the tables
// of the two databases, and what a line of the network settings file must be
// for the daemon to read it and write it back whole. The installer's tool
// makes and checks a board's files by these rules, and tests make theirs by
// them; the daemon itself never creates the files.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "storage/storage.h"

namespace storage {

// Databases -------------------------------------------------------------------

// The reader settings database: one row, id 1, which the daemon's updates
// change and never insert.
inline constexpr char kReaderInfoTable[] = "readerInfo";
inline constexpr char kReaderInfoSchema[] =
    "create table readerInfo(id INTEGER PRIMARY KEY, devAddr INTEGER, serverUrl TEXT);";
// The columns the daemon's queries and updates name.
inline constexpr std::array<const char *, 3> kReaderInfoColumns = {"id", "devAddr", "serverUrl"};

// The pending card queue: ids are given by SQLite, in the order of queueing.
inline constexpr char kCardTable[] = "card";
inline constexpr char kCardSchema[] =
    "create table card(id INTEGER PRIMARY KEY AUTOINCREMENT, cardNum TEXT NOT NULL);";
inline constexpr std::array<const char *, 2> kCardColumns = {"id", "cardNum"};

// Network settings file lines ----------------------------------------------------

// A line is KEY=VALUE and a line feed; line i (from 0) carries
// kNetSettingNames[i], and the daemon goes by the position, not the key.
// Longer keys and values are cut on reading (readNetConfig).
inline constexpr size_t kNetKeyMaxLength = sizeof(SettingEntry{}.key) - 1;
inline constexpr size_t kNetValueMaxLength = sizeof(SettingEntry{}.value) - 1;
// The longest line written back, with its line feed: with a longer one every
// write of the file fails (writeNetConfig), and so every network change.
inline constexpr size_t kNetLineMaxLength = 63;

// The form a value must have at `position` (0 for IP ... 4 for MAC), which is
// the rule of whoever stores the values: gives why `value` does not have it,
// or nullptr. `value` is at most kNetValueMaxLength bytes, without control
// characters.
using NetValueRule = const char *(*)(size_t position, const char *value);

// Room for any reason netLineProblem gives, with its terminating zero.
inline constexpr size_t kNetLineProblemCapacity = 256;

// Why the line `key`=`value` at `position` would be misread, not written back
// or refused by the daemon: a key or value longer than its field, a line
// longer than kNetLineMaxLength, a control character or nothing in the value,
// and last what `valueRule` (when given) says. Returns 0 for a sound line;
// -1 with the reason in `why` (`size` bytes, cut to fit) otherwise. The key
// itself is not compared with the position's name here.
int netLineProblem(size_t position, std::string_view key, std::string_view value,
                   NetValueRule valueRule, char *why, size_t size);

// Receives one problem of a checked file, as a text without a line feed that
// starts with the file's path.
using NetProblemReport = void (*)(void *context, const char *problem);

// Checks the settings file at `path` as the daemon would meet it: present,
// readable and writable, five lines, each with "=", the key of its position
// and no problem of netLineProblem. Each problem goes to `report` with
// `context`, in the order of the file; the file is not changed. Returns the
// number of problems reported.
int checkNetConfigFile(const char *path, NetValueRule valueRule, NetProblemReport report,
                       void *context);

}  // namespace storage
