// A board image's settings files: made as the daemon expects them, and
// checked for what would make the daemon misread or refuse them. The daemon
// itself never creates them.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "base/base.h"
#include "config/config.h"
#include "management/requestValues.h"
#include "readerctl.h"
#include "storage/schema.h"
#include "storage/sqliteOwners.h"

namespace readerctl {

namespace {

// Builds the three settings files under a board image's etc folder and, separately, lists what is
// wrong with an existing image. provisionBoard judges the values first, writes each file under a
// temporary name, then renames the finished ones into place. checkBoard opens the same files
// read-only, plus the daemon's configuration, and gathers problems in one list instead of stopping
// at the first. Both directions share urlProblem and netValueProblem, so a value refused when
// writing is also reported when checking. The file name constants tie the two halves together.
constexpr const char *kNetFile = "eth0-setting";
constexpr const char *kReaderFile = "reader.db";
constexpr const char *kCardFile = "card.db";
constexpr std::array<const char *, 3> kFiles = {kNetFile, kReaderFile, kCardFile};

// The id is fixed at 1 because checkReaderRow looks up that row alone. The address and URL are
// parameters, so no value is pasted into the SQL.
constexpr const char *kReaderRow =
    "insert into readerInfo(id, devAddr, serverUrl) values(1, ?1, ?2);";

// Added after the full file name, so the temporary file lies in the same folder as its target and
// rename() never has to cross file systems.
constexpr const char *kTempSuffix = ".provision";

// The cast to unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
// compare below 0x20 and be taken for a control character.
bool hasControlCharacter(const std::string &text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

// The daemon's checks of a stored URL and of the network settings (both
// servers), in its own code: isServiceUrl and the others come from the
// management and storage rooms.
std::string urlProblem(const std::string &url)
{
    if (url.size() > storage::kServerUrlMaxLength)
        return "is " + std::to_string(url.size()) + " bytes long; at most " +
               std::to_string(storage::kServerUrlMaxLength) + " are stored";
    // Must come before the checks that take c_str(): a zero byte counts as a control character
    // here, while those checks would see only the text in front of it and could accept a URL with
    // a hidden tail.
    if (hasControlCharacter(url))
        return "holds a control character";
    if (!management::isServiceUrl(url.c_str()))
        return "is not an http:// or https:// URL of printable UTF-8 without spaces, so the "
               "daemon would refuse to store it";
    if (storage::sendsPasswordInClear(url.c_str()))
        return "is an http:// URL with a user part, whose password the daemon would send in "
               "clear: it refuses to store or use it (use https://)";
    return "";
}

// The form of a settings file value, as the management servers store them:
// an address for IP, Mask, Gateway and DNS, a MAC address for MAC.
const char *netValueProblem(size_t position, const char *value)
{
    // The MAC address is the last setting, so the position alone decides which form applies. The
    // result is a string literal or null for a good value, so callers need not copy or free it.
    const bool isMac = position == storage::kNetSettingCount - 1;
    if (isMac && !management::isMacAddress(value))
        return "its value is not six hex pairs separated by ':'";
    if (!isMac && !management::isDottedIpv4(value))
        return "its value is not a dotted IPv4 address (four octets 0-255, no leading zeros)";
    return nullptr;
}

namespace {

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// A failed lstat of whatever cause counts as absent.
bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Works like `mkdir -p`: for /mnt/img/etc it tries /mnt, /mnt/img and /mnt/img/etc in turn. On
// failure errno is still that of mkdir, which the caller reports.
int makeFolders(const std::string &path)
{
    // The search starts at 1 to skip a leading slash, which would otherwise give an empty first
    // folder name.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        // No further slash means that the part just made was the whole path, since substr with
        // npos takes everything.
        if (slash == std::string::npos)
            return 0;
    }
}

// Removes the temporary files unless they were moved into place.
class TempFiles {
public:
    // Leftovers of an interrupted run go first. SQLite would open an old temporary database with
    // its contents instead of starting an empty one.
    explicit TempFiles(std::string etc) : etc_(std::move(etc)) { removeAll(); }
    ~TempFiles()
    {
        if (!kept_)
            removeAll();
    }
    // Not copyable, because the destructor of a copy would delete the files while the first object
    // still works with them.
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;
    std::string path(const char *name) const { return etc_ + "/" + name + kTempSuffix; }
    void keep() { kept_ = true; }

private:
    void removeAll()
    {
        // The -journal names are SQLite's rollback journals. One left behind could be rolled back
        // into a new database of the same name.
        for (const char *name : kFiles) {
            ::unlink(path(name).c_str());
            ::unlink((path(name) + "-journal").c_str());
        }
    }
    std::string etc_;
    bool kept_ = false;
};

int writeNetFile(const std::string &path, const BoardValues &values, std::string *error)
{
    // The text is built whole before the file is opened, one name=value line for each setting in
    // the order of kNetSettingNames.
    std::string content;
    for (size_t i = 0; i < storage::kNetSettingCount; ++i)
        content += std::string(storage::kNetSettingNames[i]) + "=" + values.net[i] + "\n";
    base::FilePtr file(std::fopen(path.c_str(), "w"));
    // fflush hands stdio's buffer to the kernel and fsync then forces it to disk. In the other
    // order fsync could miss buffered bytes, and the later rename could expose an incomplete file
    // after a power cut.
    if (!file || std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
        std::fflush(file.get()) != 0 || ::fsync(fileno(file.get())) != 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    // release() gives up ownership so that fclose can be called by hand and its result checked,
    // without the owner closing the file a second time.
    if (std::fclose(file.release()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

storage::SqliteDb createDatabase(const std::string &path, std::string *error)
{
    sqlite3 *raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes ownership before the result is looked at, since sqlite3_open_v2 usually gives back a
    // handle even on failure. That handle supplies the error text and must still be closed.
    storage::SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(raw);
        return nullptr;
    }
    return db;
}

// Runs fixed schema text only. sqlite3_exec accepts several statements in one string and stops at
// the first that fails.
int runSql(sqlite3 *db, const std::string &path, const char *sql, std::string *error)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(db);
        return -1;
    }
    return 0;
}

// The database owner is declared before the statement owner, so on every return the statement is
// destroyed first, while its connection is still open.
int writeReaderDb(const std::string &path, const BoardValues &values, std::string *error)
{
    const storage::SqliteDb db = createDatabase(path, error);
    if (!db || runSql(db.get(), path, storage::kReaderInfoSchema, error) != 0)
        return -1;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kReaderRow, -1, &raw, nullptr) != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(db.get());
        return -1;
    }
    const storage::SqliteStatement insert(raw);
    // Parameters count from 1, unlike result columns, which count from 0. An absent URL is stored
    // as NULL, which checkReaderRow accepts as the built-in endpoint.
    sqlite3_bind_int(insert.get(), 1, values.devAddr);
    // The URL is bound as text, whole: no character of it reaches the SQL.
    if (values.url)
        sqlite3_bind_text(insert.get(), 2, values.url->data(), static_cast<int>(values.url->size()),
                          SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(insert.get(), 2);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        *error = path + ": " + sqlite3_errmsg(db.get());
        return -1;
    }
    return 0;
}

// The step that fails has already filled *error, so only the result is passed on here.
int writeCardDb(const std::string &path, std::string *error)
{
    const storage::SqliteDb db = createDatabase(path, error);
    return db && runSql(db.get(), path, storage::kCardSchema, error) == 0 ? 0 : -1;
}

}  // namespace

// With root /mnt/img and name card.db this gives /mnt/img/etc/card.db; an empty root gives the
// running system's own /etc.
std::string boardFile(const std::string &root, const char *name)
{
    return root + "/etc/" + name;
}

// Returns kExitUsage for values or existing files that the caller can do something about, and 1
// when the file system or SQLite fails. In each failing case *error holds the reason.
int provisionBoard(const std::string &root, const BoardValues &values, bool force,
                   std::string *error)
{
    if (values.url) {
        const std::string why = urlProblem(*values.url);
        if (!why.empty()) {
            *error = "--url " + why;
            return kExitUsage;
        }
    }
    // Checks each complete line through the storage code, with netValueProblem judging the value's
    // form. This runs before anything is created, so a bad value leaves the image untouched.
    for (size_t i = 0; i < storage::kNetSettingCount; ++i) {
        char why[storage::kNetLineProblemCapacity];
        if (storage::netLineProblem(i, storage::kNetSettingNames[i], values.net[i], netValueProblem,
                                    why, sizeof why) != 0) {
            *error = std::string("the line ") + storage::kNetSettingNames[i] + "=...: " + why;
            return kExitUsage;
        }
    }
    const std::string etc = root + "/etc";
    // All three names are looked at before the first write, so a refusal because of the last one
    // does not leave the others replaced.
    if (!force) {
        for (const char *name : kFiles) {
            if (exists(boardFile(root, name))) {
                *error = boardFile(root, name) + " exists; --force replaces it";
                return kExitUsage;
            }
        }
    }
    if (makeFolders(etc) != 0) {
        *error = etc + ": " + std::strerror(errno);
        return 1;
    }
    // Lives until the function returns, so each failure below removes the temporary files without
    // cleanup code of its own. It needs the folder path only, but the writes need the folder to
    // exist.
    TempFiles temp(etc);
    if (writeNetFile(temp.path(kNetFile), values, error) != 0 ||
        writeReaderDb(temp.path(kReaderFile), values, error) != 0 ||
        writeCardDb(temp.path(kCardFile), error) != 0)
        return 1;
    // Reached only when all three temporary files are complete, so a failure while writing leaves
    // the old files as they were.
    for (const char *name : kFiles) {
        // The mode is set before the rename, so a file never appears under its final name with
        // whatever mode the umask gave it. rename replaces an existing target in one step, which
        // is how --force takes effect.
        if (::chmod(temp.path(name).c_str(), 0644) != 0 ||
            ::rename(temp.path(name).c_str(), boardFile(root, name).c_str()) != 0) {
            *error = boardFile(root, name) + ": " + std::strerror(errno);
            return 1;
        }
    }
    temp.keep();
    return kExitOk;
}

// Check ----------------------------------------------------------------------------

namespace {

// Has the callback form that checkNetConfigFile expects. The void pointer must be the problem
// vector, and the text is copied into it, so the caller may reuse its buffer.
void addProblem(void *problems, const char *problem)
{
    static_cast<std::vector<std::string> *>(problems)->push_back(problem);
}

// Returns null after adding a problem, so callers just skip the file. Read-only mode without the
// create flag keeps a check from making the file it looks for.
storage::SqliteDb openForCheck(const std::string &path, std::vector<std::string> *problems)
{
    if (!exists(path)) {
        problems->push_back(path + ": missing");
        return nullptr;
    }
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    storage::SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        problems->push_back(path + ": " + sqlite3_errmsg(raw));
        return nullptr;
    }
    return db;
}

// The columns of `table` that are missing; false (with a problem) when the
// table is not there or the file is no database.
bool checkColumns(sqlite3 *db, const std::string &path, const char *table,
                  const std::vector<const char *> &columns, std::vector<std::string> *problems)
{
    const std::string sql = std::string("select name from pragma_table_info('") + table + "')";
    sqlite3_stmt *raw = nullptr;
    // SQLite reads the file lazily: opening one that is no database can succeed, and the error
    // then appears here, when the schema is first needed.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        problems->push_back(path + ": " + sqlite3_errmsg(db));
        return false;
    }
    const storage::SqliteStatement query(raw);
    std::vector<std::string> present;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        present.push_back(reinterpret_cast<const char *>(sqlite3_column_text(query.get(), 0)));
    if (step != SQLITE_DONE) {
        problems->push_back(path + ": " + sqlite3_errmsg(db));
        return false;
    }
    if (present.empty()) {
        problems->push_back(path + ": no table " + table);
        return false;
    }
    bool complete = true;
    for (const char *column : columns) {
        // Compares a std::string with a C string, thus by content. The loop goes on after a miss
        // so that each missing column gets its own problem.
        if (std::find(present.begin(), present.end(), column) == present.end()) {
            problems->push_back(path + ": table " + table + " has no column " + column);
            complete = false;
        }
    }
    return complete;
}

// Call only after checkColumns has returned true, because the query names columns that would
// otherwise make it fail to prepare.
void checkReaderRow(sqlite3 *db, const std::string &path, std::vector<std::string> *problems)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select typeof(devAddr), devAddr, serverUrl from readerInfo where id=1",
                           -1, &raw, nullptr) != SQLITE_OK) {
        problems->push_back(path + ": " + sqlite3_errmsg(db));
        return;
    }
    const storage::SqliteStatement query(raw);
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        problems->push_back(path + ": table readerInfo has no row 1 (nothing can be stored)");
        return;
    }
    // SQLite lets a column hold values of another type than declared, so typeof is asked for the
    // stored one. It yields text such as "null" even for a NULL value, so the string can be built
    // from it.
    const std::string type = reinterpret_cast<const char *>(sqlite3_column_text(query.get(), 0));
    // Read as 64 bits so that the range test can see the excess. sqlite3_column_int would keep the
    // lower 32 bits and turn 4294967297 into a plausible 1.
    const sqlite3_int64 devAddr = sqlite3_column_int64(query.get(), 1);
    if (type != "integer")
        problems->push_back(path + ": devAddr of row 1 is " + type + ", not an integer");
    else if (devAddr < INT32_MIN || devAddr > INT32_MAX)
        problems->push_back(path + ": devAddr of row 1 lies outside the signed 32-bit range");
    // The type is asked before the value is fetched, since a fetch may convert the value and leave
    // its reported type undefined.
    if (sqlite3_column_type(query.get(), 2) == SQLITE_NULL)
        return;  // no URL: the built-in endpoint
    // A zero-length blob comes back as a null pointer, hence the fallback to "". The byte count is
    // taken along with it so that zero bytes inside the value survive and urlProblem can report
    // them.
    const auto *url = static_cast<const char *>(sqlite3_column_blob(query.get(), 2));
    const std::string stored(url != nullptr ? url : "",
                             static_cast<size_t>(sqlite3_column_bytes(query.get(), 2)));
    const std::string why = urlProblem(stored);
    if (!why.empty())
        problems->push_back(path + ": serverUrl of row 1 " + why);
}

void addConfigProblem(void *context, const config::Problem &problem)
{
    std::string line = std::string(problem.path) + ":" + std::to_string(problem.line) + ": ";
    if (problem.key[0] != '\0')
        line += std::string("[") + problem.section + "] " + problem.key + ": ";
    else if (problem.section[0] != '\0')
        line += std::string("[") + problem.section + "]: ";
    line += problem.why;
    if (problem.turnedOff[0] != '\0')
        line += std::string("; ") + problem.turnedOff;
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

// A file the configuration names, which the daemon opens at start-up: one
// missing, or a secret others may read (the daemon refuses it), keeps its
// feature off on the board, which the installer should hear before it
// boots.
struct NamedFile {
    // Section and key serve only to name the setting in the problem text.
    const char *section;
    const char *key;
    const char *path;  // as on the board; empty: not set
    bool secret;       // refused when group or others may read it
    const char *off;   // what the daemon then does
};

void checkNamedFiles(const std::string &root, std::span<const NamedFile> files,
                     std::vector<std::string> *problems)
{
    for (const NamedFile &named : files) {
        if (named.path[0] == '\0')
            continue;
        // The configured path is the one on the board, so root goes in front to find the file
        // inside the image.
        const std::string file = root + named.path;
        struct stat info {};
        // stat follows links, unlike exists(), so the mode tested below is that of the file itself
        // and a dangling link is reported as an error.
        if (::stat(file.c_str(), &info) != 0) {
            problems->push_back(file + ": " + std::strerror(errno) + " ([" + named.section + "] " +
                                named.key + "); the daemon " + named.off);
        } else if (named.secret && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            // Masking with 07777 leaves at most four octal digits, so eight bytes are enough. A
            // mode of 0640 lands here because of its group read bit; 0600 does not.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            problems->push_back(file + ": open to group or others (mode " + mode +
                                "); the daemon refuses it and " + named.off + ": chmod 600 it");
        }
    }
}

}  // namespace

// No slash is added, so the constant has to be an absolute path. prepareManagement writes to this
// same place.
std::string configFile(const std::string &root)
{
    return root + config::kDeviceConfigFile;
}

// An empty result means that no problem was found. A problem in one file does not keep the others
// from being checked.
std::vector<std::string> checkBoard(const std::string &root)
{
    std::vector<std::string> problems;
    storage::checkNetConfigFile(boardFile(root, kNetFile).c_str(), netValueProblem, addProblem,
                                &problems);

    const std::string readerPath = boardFile(root, kReaderFile);
    // The connection lives only as long as this if statement, so it is closed before the card
    // database is opened.
    if (const storage::SqliteDb db = openForCheck(readerPath, &problems)) {
        if (checkColumns(db.get(), readerPath, storage::kReaderInfoTable,
                         {storage::kReaderInfoColumns.begin(), storage::kReaderInfoColumns.end()},
                         &problems))
            checkReaderRow(db.get(), readerPath, &problems);
    }
    const std::string cardPath = boardFile(root, kCardFile);
    if (const storage::SqliteDb db = openForCheck(cardPath, &problems))
        checkColumns(db.get(), cardPath, storage::kCardTable,
                     {storage::kCardColumns.begin(), storage::kCardColumns.end()}, &problems);
    // The daemon's configuration file, when there is one: each mistake as
    // the daemon logs it, without the log's priority.
    config::Config read;
    // The result is not looked at: mistakes arrive through the callback, and the checks below work
    // with whatever settings `read` then holds.
    config::readConfig(configFile(root).c_str(), &read, addConfigProblem, &problems);
    if (read.management.tls) {
        const config::ManagementSection &m = read.management;
        // The entries only borrow their paths from `read`, which must outlive the call below.
        const NamedFile files[] = {
            {"management", "cert", m.cert, false, "keeps TLS closed"},
            {"management", "key", m.key, true, "keeps TLS closed"},
            {"management", "client_ca", m.clientCa, false, "keeps TLS closed"},
        };
        checkNamedFiles(root, files, &problems);
    }
    // Files of a feature that is switched off are not looked at, so leftover paths in its section
    // raise no problem.
    if (read.mqtt.enabled) {
        const config::MqttSection &m = read.mqtt;
        const NamedFile files[] = {
            {"mqtt", "ca_file", m.caFile, false, "exports nothing"},
            {"mqtt", "cert_file", m.certFile, false, "exports nothing"},
            {"mqtt", "key_file", m.keyFile, false, "exports nothing"},
            {"mqtt", "password_file", m.passwordFile, true, "exports nothing"},
        };
        checkNamedFiles(root, files, &problems);
    }
    return problems;
}

}  // namespace readerctl
