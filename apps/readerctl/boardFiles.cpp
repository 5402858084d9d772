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
#include <fstream>
#include <iterator>

#include "base/base.h"
#include "management/requestValues.h"
#include "readerctl.h"

namespace readerctl {

namespace {

constexpr const char *kNetFile = "eth0-setting";
constexpr const char *kReaderFile = "reader.db";
constexpr const char *kCardFile = "card.db";
constexpr std::array<const char *, 3> kFiles = {kNetFile, kReaderFile, kCardFile};

// The schemas the daemon's queries and updates are written against.
constexpr const char *kReaderSchema =
    "create table readerInfo(id INTEGER PRIMARY KEY, devAddr INTEGER, serverUrl TEXT);";
constexpr const char *kReaderRow =
    "insert into readerInfo(id, devAddr, serverUrl) values(1, ?1, ?2);";
constexpr const char *kCardSchema =
    "create table card(id INTEGER PRIMARY KEY AUTOINCREMENT, cardNum TEXT NOT NULL);";

// The settings file's fields as storage reads them, and the longest line
// (with its line feed) it writes back: a longer one makes every later network
// change fail.
constexpr size_t kKeyMax = sizeof(SettingEntry{}.key) - 1;
constexpr size_t kValueMax = sizeof(SettingEntry{}.value) - 1;
constexpr size_t kLineMax = 63;

constexpr const char *kTempSuffix = ".provision";

struct SqliteCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
// Declared after the SqliteDb it belongs to.
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

bool hasControlCharacter(const std::string &text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

// Why the daemon would refuse `url` as its service URL, or empty.
std::string urlProblem(const std::string &url)
{
    if (url.size() > kServerUrlMaxLength)
        return "is " + std::to_string(url.size()) + " bytes long; at most " +
               std::to_string(kServerUrlMaxLength) + " are stored";
    if (hasControlCharacter(url))
        return "holds a control character";
    if (!isServiceUrl(url.c_str()))
        return "is not an http:// or https:// URL of printable UTF-8 without spaces, so the "
               "daemon would refuse to store it";
    if (sendsPasswordInClear(url.c_str()))
        return "is an http:// URL with a user part, whose password the daemon would send in "
               "clear: it refuses to store or use it (use https://)";
    return "";
}

// Why the line `key=value` at `position` (0 for IP ... 4 for MAC) would be
// misread, not written back or refused by the daemon, or empty.
std::string netLineProblem(size_t position, const std::string &key, const std::string &value)
{
    if (key.size() > kKeyMax)
        return "its key is longer than " + std::to_string(kKeyMax) + " bytes";
    if (value.size() > kValueMax)
        return "its value is longer than " + std::to_string(kValueMax) + " bytes";
    if (key.size() + 1 + value.size() + 1 > kLineMax)
        return "it is longer than " + std::to_string(kLineMax - 1) +
               " bytes, so no network change can be stored";
    if (hasControlCharacter(value))
        return "its value holds a control character";
    if (value.empty())
        return "no value";
    const bool isMac = position == kNetSettingCount - 1;
    if (isMac && !isMacAddress(value.c_str()))
        return "its value is not six hex pairs separated by ':'";
    if (!isMac && !isDottedIpv4(value.c_str()))
        return "its value is not a dotted IPv4 address (four octets 0-255, no leading zeros)";
    return "";
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

int makeFolders(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        if (slash == std::string::npos)
            return 0;
    }
}

// Removes the temporary files unless they were moved into place.
class TempFiles {
public:
    explicit TempFiles(std::string etc) : etc_(std::move(etc)) { removeAll(); }
    ~TempFiles()
    {
        if (!kept_)
            removeAll();
    }
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;
    std::string path(const char *name) const { return etc_ + "/" + name + kTempSuffix; }
    void keep() { kept_ = true; }

private:
    void removeAll()
    {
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
    std::string content;
    for (size_t i = 0; i < kNetSettingCount; ++i)
        content += std::string(kNetSettingNames[i]) + "=" + values.net[i] + "\n";
    base::FilePtr file(std::fopen(path.c_str(), "w"));
    if (!file || std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
        std::fflush(file.get()) != 0 || ::fsync(fileno(file.get())) != 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    if (std::fclose(file.release()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

SqliteDb createDatabase(const std::string &path, std::string *error)
{
    sqlite3 *raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(raw);
        return nullptr;
    }
    return db;
}

int runSql(sqlite3 *db, const std::string &path, const char *sql, std::string *error)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(db);
        return -1;
    }
    return 0;
}

int writeReaderDb(const std::string &path, const BoardValues &values, std::string *error)
{
    const SqliteDb db = createDatabase(path, error);
    if (!db || runSql(db.get(), path, kReaderSchema, error) != 0)
        return -1;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kReaderRow, -1, &raw, nullptr) != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(db.get());
        return -1;
    }
    const SqliteStatement insert(raw);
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

int writeCardDb(const std::string &path, std::string *error)
{
    const SqliteDb db = createDatabase(path, error);
    return db && runSql(db.get(), path, kCardSchema, error) == 0 ? 0 : -1;
}

}  // namespace

std::string boardFile(const std::string &root, const char *name)
{
    return root + "/etc/" + name;
}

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
    for (size_t i = 0; i < kNetSettingCount; ++i) {
        const std::string why = netLineProblem(i, kNetSettingNames[i], values.net[i]);
        if (!why.empty()) {
            *error = std::string("the line ") + kNetSettingNames[i] + "=...: " + why;
            return kExitUsage;
        }
    }
    const std::string etc = root + "/etc";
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
    TempFiles temp(etc);
    if (writeNetFile(temp.path(kNetFile), values, error) != 0 ||
        writeReaderDb(temp.path(kReaderFile), values, error) != 0 ||
        writeCardDb(temp.path(kCardFile), error) != 0)
        return 1;
    for (const char *name : kFiles) {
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

void checkNetFile(const std::string &path, std::vector<std::string> *problems)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problems->push_back(path + ": missing or unreadable");
        return;
    }
    // Opened for update by the daemon, which never creates it.
    if (::access(path.c_str(), R_OK | W_OK) != 0)
        problems->push_back(path + ": not writable, so the daemon cannot read it");
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        lines.push_back(content.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? content.size() : end + 1;
    }
    if (lines.size() < kNetSettingCount)
        problems->push_back(path + ": " + std::to_string(lines.size()) +
                            " lines; the daemon needs five (IP, Mask, Gateway, DNS, MAC)");
    if (lines.size() > kNetSettingCount)
        problems->push_back(path + ": " + std::to_string(lines.size()) +
                            " lines; the daemon reads five and drops the rest when it writes "
                            "the file");
    for (size_t i = 0; i < lines.size() && i < kNetSettingCount; ++i) {
        const std::string where = path + " line " + std::to_string(i + 1) + ": ";
        const size_t equals = lines[i].find('=');
        if (equals == std::string::npos) {
            problems->push_back(where + "no \"=\" (" + kNetSettingNames[i] +
                                "=VALUE belongs here)");
            continue;
        }
        const std::string key = lines[i].substr(0, equals);
        const std::string value = lines[i].substr(equals + 1);
        if (key != kNetSettingNames[i])
            problems->push_back(where + "key \"" + key + "\" where " + kNetSettingNames[i] +
                                " belongs (the daemon goes by the line's position)");
        const std::string why = netLineProblem(i, key, value);
        if (!why.empty())
            problems->push_back(where + why);
    }
}

SqliteDb openForCheck(const std::string &path, std::vector<std::string> *problems)
{
    if (!exists(path)) {
        problems->push_back(path + ": missing");
        return nullptr;
    }
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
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
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        problems->push_back(path + ": " + sqlite3_errmsg(db));
        return false;
    }
    const SqliteStatement query(raw);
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
        if (std::find(present.begin(), present.end(), column) == present.end()) {
            problems->push_back(path + ": table " + table + " has no column " + column);
            complete = false;
        }
    }
    return complete;
}

void checkReaderRow(sqlite3 *db, const std::string &path, std::vector<std::string> *problems)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select typeof(devAddr), devAddr, serverUrl from readerInfo where id=1",
                           -1, &raw, nullptr) != SQLITE_OK) {
        problems->push_back(path + ": " + sqlite3_errmsg(db));
        return;
    }
    const SqliteStatement query(raw);
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        problems->push_back(path + ": table readerInfo has no row 1 (nothing can be stored)");
        return;
    }
    const std::string type = reinterpret_cast<const char *>(sqlite3_column_text(query.get(), 0));
    const sqlite3_int64 devAddr = sqlite3_column_int64(query.get(), 1);
    if (type != "integer")
        problems->push_back(path + ": devAddr of row 1 is " + type + ", not an integer");
    else if (devAddr < INT32_MIN || devAddr > INT32_MAX)
        problems->push_back(path + ": devAddr of row 1 lies outside the signed 32-bit range");
    if (sqlite3_column_type(query.get(), 2) == SQLITE_NULL)
        return;  // no URL: the built-in endpoint
    const auto *url = static_cast<const char *>(sqlite3_column_blob(query.get(), 2));
    const std::string stored(url != nullptr ? url : "",
                             static_cast<size_t>(sqlite3_column_bytes(query.get(), 2)));
    const std::string why = urlProblem(stored);
    if (!why.empty())
        problems->push_back(path + ": serverUrl of row 1 " + why);
}

}  // namespace

std::vector<std::string> checkBoard(const std::string &root)
{
    std::vector<std::string> problems;
    checkNetFile(boardFile(root, kNetFile), &problems);

    const std::string readerPath = boardFile(root, kReaderFile);
    if (const SqliteDb db = openForCheck(readerPath, &problems)) {
        if (checkColumns(db.get(), readerPath, "readerInfo", {"id", "devAddr", "serverUrl"},
                         &problems))
            checkReaderRow(db.get(), readerPath, &problems);
    }
    const std::string cardPath = boardFile(root, kCardFile);
    if (const SqliteDb db = openForCheck(cardPath, &problems))
        checkColumns(db.get(), cardPath, "card", {"id", "cardNum"}, &problems);
    return problems;
}

}  // namespace readerctl
