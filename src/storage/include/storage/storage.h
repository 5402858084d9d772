// Local storage: the network settings file, the reader settings database and
// the pending card queue.
//
// Every operation opens its file or database, runs one read, write or
// statement, and closes it again; nothing is cached between calls, but for
// the caller-owned KeptReaderSettings. Outputs
// are written only on success. Each operation is given the path of its file:
// the daemon's come from the base::Paths its start-up hands down,
// and tests hand in files of their own. A null path fails the operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base.h"

namespace storage {

// Network settings file ---------------------------------------------------------

struct SettingEntry {
    char key[32];
    char value[64];
};

// The names of the five network settings, in the order of the file's lines:
// position gives the meaning. They are the keys the provisioned file carries
// and the member names of the management requests and replies.
inline constexpr std::array<const char *, 5> kNetSettingNames = {"IP", "Mask", "Gateway", "DNS",
                                                                 "MAC"};
inline constexpr size_t kNetSettingCount = kNetSettingNames.size();

// Entry i holds the line of kNetSettingNames[i].
struct NetSettings {
    SettingEntry entry[kNetSettingCount];
};

// Fills entries from the first (at most five) lines; entries without a line
// stay as the caller set them. -1 when the file cannot be opened (record
// unchanged). Serialised with writeNetConfig by a lock of its own.
// A line without "=" gives an empty key and the whole line as the value; an
// over-long key or value is cut to its field, and the next line still fills
// the next entry.
int readNetConfig(const char *path, NetSettings *settings);

// Replaces the file with the five lines of the record. -1 when it cannot be
// written; the previous file then stays whole.
// The new lines go to a file beside the old one, which is synced and renamed
// over it; the file keeps its mode and, where the process may set it, its
// owner. A record is refused whole (-1, file untouched) when an entry holds a
// line feed, is not terminated within its field, or would make a line longer
// than 63 bytes with its line feed. Every failure on a given path prints
// "Write <path> failed" (for the shipped file "Write /etc/eth0-setting
// failed"), with no line feed.
int writeNetConfig(const char *path, const NetSettings *settings);

// Reader settings database ------------------------------------------------------

// A database that cannot be opened is reported with its path, SQLite's text
// and the system's reason ("Can't open database /etc/reader.db: unable to
// open database file (Too many open files)"). An update fails (-1) when the
// table has no row 1 to change, with a line that says nothing was stored.
// writeDevAddr's own failure text ends its line; writeUrlConfig's does not.
int readDevAddr(const char *path, int32_t *devAddr);
int writeDevAddr(const char *path, int32_t devAddr);
// The longest service URL stored: what every reader of the setting can hold
// (the access check reads it into 256 bytes).
constexpr size_t kServerUrlMaxLength = 255;

// True for a service URL that would send a password in clear: an http://
// URL (any letter case) with a user part. The SOAP runtime takes whatever
// comes before the first '@' after the scheme as user and password and sends
// them in an Authorization: Basic header, which over plain HTTP every host on
// the way can read. Over https:// that header travels inside TLS, and a user
// part is allowed. Such a URL is never stored, and one stored before this
// rule is not used for a check; the management servers and readerctl refuse
// it by this same rule.
bool sendsPasswordInClear(const char *url);

// `size` is the size of `url`; a stored URL that does not fit fails the read.
int readUrlConfig(const char *path, char *url, size_t size);
// A URL longer than kServerUrlMaxLength, or one that sends a password in
// clear, is refused (-1, nothing printed, the stored URL kept).
int writeUrlConfig(const char *path, const char *url);
// The access check's read. A stored URL that sends a password in clear fails
// it (-1), with a line that names the file and the reason, so that no
// request carries the password; the check then goes to the built-in
// endpoint, which never resolves, and the card is queued.
int read_DevAddr_Url_Config(const char *path, int32_t *devAddr, char *url, size_t size);

// Pending card queue ------------------------------------------------------------

struct PendingCard {
    int32_t id = 0;
    char cardNum[32] = {};
};

// The caller owns the record it is given.
using PendingCardPtr = std::unique_ptr<PendingCard>;

int writeCardRecord(const char *path, const char *cardNum);
// Gives one queued card, or nullptr when the queue is empty or unreadable.
// Rows that do not fit a PendingCard (NULL or non-integer id, an id outside
// the signed 32-bit range, a NULL card number or one longer than 31 bytes)
// are passed over and left in the table.
PendingCardPtr readCardRecord(const char *path);
// The queue taken in turn: the first queued card whose id is greater than
// `lastId`, or, when there is none, the first of all (wrapping around); rows
// that do not fit are passed over as above. readCardRecord gives the first.
PendingCardPtr readCardRecordAfter(const char *path, int32_t lastId);
// Whether a failed delete prints SQLite's text. Silent serves a card whose
// failure to be deleted has been reported already: a read-only or full /etc
// keeps refusing each later try.
enum class FailureReport { Printed, Silent };
int deleteCardRecord(const char *path, int32_t id, FailureReport report = FailureReport::Printed);
// The number of rows in the queue, fitting or not; prints nothing, and gives
// -1 when the database cannot be opened or read.
int countCardRecords(const char *path, long *count);

// What the file system says of a database file and of its write-ahead log
// (there only if someone switched the database to WAL): any commit, by this
// process or another, changes one of them. A reader that found the queue
// empty can keep the stamp it took before the query and skip the next query
// while the stamp is unchanged. A missing log has the stamp of a missing
// file.
struct DatabaseStamp {
    base::FileStamp database;
    base::FileStamp writeAheadLog;
    bool operator==(const DatabaseStamp &) const = default;
};

// Takes the stamp of the database at `path`; -1 when the database file
// cannot be looked at (then the caller must query).
int readDatabaseStamp(const char *path, DatabaseStamp *stamp);

// Reader settings read once per change ------------------------------------------

// The access check's settings (read_DevAddr_Url_Config) as last read, with
// the stamp of the database taken before that read. The caller owns it; one
// starts empty.
struct KeptReaderSettings {
    std::string path;  // the database they were read from
    DatabaseStamp stamp;
    // Whether the stamp can vouch for the content: no write to either file
    // came within kStampSettleTime before it was taken (see below).
    bool settled = false;
    bool kept = false;
    int32_t devAddr = 0;
    char url[kServerUrlMaxLength + 1] = {};
};

// A file system stamps a write with its clock's tick (on some, a whole
// second), so a second write within the same tick as the first can leave
// the stamp exactly as it was. A stamp taken at least this long after the
// last write cannot be left so by a later one.
inline constexpr int64_t kStampSettleTimeNs = 1000000000;

// The access check's read, done again only when it has to be: the values in
// `kept` when they were read from `path` and the database's stamp is the
// settled stamp taken then; otherwise read_DevAddr_Url_Config now, with its
// messages, and kept on success. A setting changed by anyone (the command
// server, an installer's sqlite3 shell) changes the stamp, so the next call
// reads it. A failed read keeps nothing: the next call reads again, and
// prints its failure again. Gives 0 with `*devAddr` and `url` (of `size`
// bytes) filled in, or -1 as read_DevAddr_Url_Config. Silent prints no
// failure at all: for a read ahead of the first check, which then reads
// again and reports what it finds.
int readKeptReaderSettings(const char *path, KeptReaderSettings *kept, int32_t *devAddr, char *url,
                           size_t size, FailureReport report = FailureReport::Printed);

}  // namespace storage
