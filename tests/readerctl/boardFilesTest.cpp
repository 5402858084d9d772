// readerctl provision makes files that the storage code reads and changes as
// on a board, stores outside text verbatim and refuses bad values without
// leaving anything behind; readerctl check finds each kind of fault in a
// board's files that would make the daemon misread them or fail.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "readerctl.h"
#include "sqlSetup.h"
#include "storage/storage.h"
#include "tempFiles.h"

using namespace readerctl;
using testSupport::readFile;
using testSupport::runSql;
using testSupport::writeFile;

namespace {

class Board : public ::testing::Test {
protected:
    std::string root() const { return dir.file("image"); }
    std::string file(const char *name) const { return boardFile(root(), name); }
    int provision(const BoardValues &values = {}, bool force = false)
    {
        error.clear();
        return provisionBoard(root(), values, force, &error);
    }
    // Names in root/etc, or none when it is not there.
    std::vector<std::string> etcEntries() const
    {
        std::vector<std::string> names;
        for (const char *name : {"eth0-setting", "reader.db", "card.db"}) {
            struct stat info {};
            if (::lstat(file(name).c_str(), &info) == 0)
                names.push_back(name);
        }
        return names;
    }
    std::string joined(const std::vector<std::string> &lines) const
    {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    }

    testSupport::TempDir dir{"readerctlBoard."};
    std::string error;
};

TEST_F(Board, ProvisionedFilesAreWhatTheStorageCodeUses)
{
    ASSERT_EQ(provision(), kExitOk) << error;
    EXPECT_EQ(checkBoard(root()), std::vector<std::string>{});

    storage::NetSettings settings{};
    ASSERT_EQ(storage::readNetConfig(file("eth0-setting").c_str(), &settings), 0);
    for (size_t i = 0; i < storage::kNetSettingCount; ++i)
        EXPECT_STREQ(settings.entry[i].key, storage::kNetSettingNames[i]);
    EXPECT_STREQ(settings.entry[4].value, "02:00:00:00:00:01");
    EXPECT_EQ(storage::writeNetConfig(file("eth0-setting").c_str(), &settings), 0);

    int32_t devAddr = 99;
    EXPECT_EQ(storage::readDevAddr(file("reader.db").c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, 0);
    // No URL given: NULL, so the access check uses its built-in endpoint.
    char url[256] = {};
    EXPECT_EQ(storage::readUrlConfig(file("reader.db").c_str(), url, sizeof url), -1);
    EXPECT_EQ(storage::writeUrlConfig(file("reader.db").c_str(), "https://gate/ws"), 0);
    EXPECT_EQ(storage::readUrlConfig(file("reader.db").c_str(), url, sizeof url), 0);
    EXPECT_EQ(storage::writeDevAddr(file("reader.db").c_str(), 5), 0);

    EXPECT_EQ(storage::readCardRecord(file("card.db").c_str()), nullptr);
    ASSERT_EQ(storage::writeCardRecord(file("card.db").c_str(), "0A1B2C3D"), 0);
    storage::PendingCardPtr card = storage::readCardRecord(file("card.db").c_str());
    ASSERT_NE(card, nullptr);
    EXPECT_STREQ(card->cardNum, "0A1B2C3D");
    EXPECT_EQ(storage::deleteCardRecord(file("card.db").c_str(), card->id), 0);
    EXPECT_EQ(checkBoard(root()), std::vector<std::string>{});

    struct stat info {};
    ASSERT_EQ(::stat(file("reader.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(Board, OutsideTextIsStoredVerbatim)
{
    BoardValues values;
    values.url = "https://h/a'b;\"c\";drop/**/table/**/readerInfo;--$(touch/**/x)`id`\\x";
    values.devAddr = -12;
    values.net[0] = "10.1.2.3";
    values.net[4] = "AA:BB:CC:DD:EE:FF";
    ASSERT_EQ(provision(values), kExitOk) << error;
    int32_t devAddr = 0;
    char stored[256] = {};
    ASSERT_EQ(storage::read_DevAddr_Url_Config(file("reader.db").c_str(), &devAddr, stored,
                                               sizeof stored),
              0);
    EXPECT_EQ(devAddr, -12);
    EXPECT_EQ(std::string(stored), *values.url);
    EXPECT_EQ(readFile(file("eth0-setting")),
              "IP=10.1.2.3\nMask=255.255.255.0\nGateway=192.168.1.1\n"
              "DNS=192.168.1.1\nMAC=AA:BB:CC:DD:EE:FF\n");
    EXPECT_EQ(checkBoard(root()), std::vector<std::string>{});
}

struct RefusedCase {
    const char *name;
    std::function<void(BoardValues *)> change;
    const char *says;
};

void PrintTo(const RefusedCase &row, std::ostream *os)
{
    *os << row.name;
}

const RefusedCase kRefused[] = {
    {"UrlTooLong", [](BoardValues *v) { v->url = "https://h/" + std::string(246, 'u'); },
     "256 bytes long"},
    {"UrlWithLineFeed", [](BoardValues *v) { v->url = "https://a\n.shell touch x"; },
     "control character"},
    {"NetworkLineTooLong", [](BoardValues *v) { v->net[0] = std::string(60, '1'); },
     "the line IP=..."},
    {"NetworkValueWithLineFeed", [](BoardValues *v) { v->net[3] = "10.0.0.1\nIP=1.1.1.1"; },
     "control character"},
    {"NetworkValueWithReturn", [](BoardValues *v) { v->net[1] = "255.255.255.0\r"; },
     "control character"},
    // What the daemon would refuse to store from a request.
    {"UrlNotHttp", [](BoardValues *v) { v->url = "ftp://h/x"; }, "daemon would refuse"},
    {"UrlNotUtf8", [](BoardValues *v) { v->url = "https://h/\xff"; }, "daemon would refuse"},
    {"UrlWithSpace", [](BoardValues *v) { v->url = "https://h/a b"; }, "daemon would refuse"},
    // A password the daemon would send in clear: over http:// it refuses it.
    {"HttpUrlWithUser", [](BoardValues *v) { v->url = "http://reader:secret@h/ws"; },
     "password the daemon would send in clear"},
    {"IpOctetAbove255", [](BoardValues *v) { v->net[0] = "999.1.1.1"; }, "dotted IPv4"},
    {"IpLeadingZero", [](BoardValues *v) { v->net[2] = "010.1.1.1"; }, "dotted IPv4"},
    {"IpWithShellText", [](BoardValues *v) { v->net[0] = "10.0.0.1;reboot"; }, "dotted IPv4"},
    {"MacFivePairs", [](BoardValues *v) { v->net[4] = "AA:BB:CC:DD:EE"; }, "six hex pairs"},
    {"EmptyValue", [](BoardValues *v) { v->net[3] = ""; }, "no value"},
};

class ProvisionRefused : public Board, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProvisionRefused, NothingIsMade)
{
    BoardValues values;
    GetParam().change(&values);
    EXPECT_EQ(provision(values), kExitUsage);
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
    EXPECT_EQ(etcEntries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Values, ProvisionRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Board, LongestValuesTheDaemonWritesBackAreTaken)
{
    BoardValues values;
    values.url = "https://h/" + std::string(245, 'u');  // 255
    values.net[0] = "255.255.255.255";
    ASSERT_EQ(provision(values), kExitOk) << error;
    EXPECT_EQ(checkBoard(root()), std::vector<std::string>{});
}

TEST_F(Board, ExistingFilesAreReplacedOnlyWithForce)
{
    BoardValues first;
    first.devAddr = 1;
    ASSERT_EQ(provision(first), kExitOk) << error;
    ASSERT_EQ(storage::writeCardRecord(file("card.db").c_str(), "0A1B2C3D"), 0);

    BoardValues second;
    second.devAddr = 2;
    EXPECT_EQ(provision(second), kExitUsage);
    EXPECT_NE(error.find("exists; --force"), std::string::npos) << error;
    int32_t devAddr = 0;
    ASSERT_EQ(storage::readDevAddr(file("reader.db").c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, 1);
    EXPECT_NE(storage::readCardRecord(file("card.db").c_str()), nullptr);

    // One file of the three is enough to stop it.
    ASSERT_EQ(::unlink(file("reader.db").c_str()), 0);
    ASSERT_EQ(::unlink(file("eth0-setting").c_str()), 0);
    EXPECT_EQ(provision(second), kExitUsage);
    EXPECT_EQ(etcEntries(), std::vector<std::string>{"card.db"});

    ASSERT_EQ(provision(second, true), kExitOk) << error;
    ASSERT_EQ(storage::readDevAddr(file("reader.db").c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, 2);
    EXPECT_EQ(storage::readCardRecord(file("card.db").c_str()), nullptr);
    // No temporary file is left beside them.
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto &entry : std::filesystem::directory_iterator(root() + "/etc", failed))
        names.push_back(entry.path().filename());
    EXPECT_FALSE(failed) << failed.message();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"card.db", "eth0-setting", "reader.db"}));
}

TEST_F(Board, AFolderThatCannotBeMadeLeavesNothing)
{
    writeFile(root(), "a file where the image belongs");
    EXPECT_EQ(provision(), 1);
    EXPECT_NE(error.find(root() + "/etc"), std::string::npos) << error;
    EXPECT_EQ(readFile(root()), "a file where the image belongs");
}

// Check ------------------------------------------------------------------------------

constexpr char kNet[] =
    "IP=10.0.0.1\nMask=255.255.255.0\nGateway=10.0.0.254\nDNS=10.0.0.53\nMAC=02:00:00:00:00:01\n";

// A [management] section with tls = on and its three files (stand-ins:
// check looks at their presence and modes, the daemon at their contents),
// the one named `skipped` left out and the key made with `keyMode`.
void tlsBoard(const std::string &etc, const std::string &section, const char *skipped = "",
              mode_t keyMode = 0600)
{
    std::filesystem::create_directory(etc + "/readerd");
    writeFile(etc + "/readerd/readerd.conf", "[management]\ntls = on\n" + section);
    for (const char *name : {"management.crt", "management.key", "client-ca.crt"}) {
        if (std::string(name) != skipped)
            writeFile(etc + "/readerd/" + name, "PEM\n");
    }
    if (std::string(skipped) != "management.key")
        ::chmod((etc + "/readerd/management.key").c_str(), keyMode);
}

// A board exporting to a broker over TLS with a password file of `mode`;
// the file named `skipped` is left out.
void mqttBoard(const std::string &etc, const char *skipped = "", mode_t passwordMode = 0600)
{
    std::filesystem::create_directory(etc + "/readerd");
    writeFile(etc + "/readerd/readerd.conf",
              "[mqtt]\nhost = broker\nca_file = /etc/readerd/site-ca.crt\nusername = r17\n"
              "password_file = /etc/readerd/mqtt.password\n");
    for (const char *name : {"site-ca.crt", "mqtt.password"}) {
        if (std::string(name) != skipped)
            writeFile(etc + "/readerd/" + name, "x\n");
    }
    ::chmod((etc + "/readerd/mqtt.password").c_str(), passwordMode);
}

struct BrokenCase {
    const char *name;
    std::function<void(const std::string &etc)> breakIt;
    const char *says;  // the first problem found, in part
    size_t problems = 1;
};

void PrintTo(const BrokenCase &row, std::ostream *os)
{
    *os << row.name;
}

const BrokenCase kBroken[] = {
    {"NetMissing", [](const std::string &etc) { ::unlink((etc + "/eth0-setting").c_str()); },
     "eth0-setting: missing"},
    {"NetFourLines",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting", "IP=10.0.0.1\nMask=255.255.255.0\nGateway=10.0.0.254\n"
                                          "DNS=10.0.0.53\n");
     },
     "4 lines; the daemon needs five"},
    {"NetSixLines",
     [](const std::string &etc) { writeFile(etc + "/eth0-setting", std::string(kNet) + "\n"); },
     "6 lines; the daemon reads five"},
    {"NetLineWithoutEquals",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting", "IP=10.0.0.1\nMask 255.255.255.0\nGateway=10.0.0.254\n"
                                          "DNS=10.0.0.53\nMAC=02:00:00:00:00:01\n");
     },
     "line 2: no \"=\""},
    {"NetKeysSwapped",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting", "IP=10.0.0.1\nMask=255.255.255.0\nDNS=10.0.0.53\n"
                                          "Gateway=10.0.0.254\nMAC=02:00:00:00:00:01\n");
     },
     "line 3: key \"DNS\" where Gateway belongs", 2},
    {"NetLineTooLongToWriteBack",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting",
                   "IP=10.0.0.1\nMask=255.255.255.0\nGateway=10.0.0.254\nDNS=" +
                       std::string(59, '9') + "\nMAC=02:00:00:00:00:01\n");
     },
     "line 4: it is longer than 62 bytes"},
    {"NetValueCut",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting",
                   "IP=10.0.0.1\nMask=255.255.255.0\nGateway=10.0.0.254\nDNS=10.0.0.53\nMAC=" +
                       std::string(64, 'f') + "\n");
     },
     "line 5: its value is longer than 63 bytes"},
    {"NetCarriageReturn",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting", "IP=10.0.0.1\r\nMask=255.255.255.0\nGateway=10.0.0.254\n"
                                          "DNS=10.0.0.53\nMAC=02:00:00:00:00:01\n");
     },
     "line 1: its value holds a control character"},
    {"NetEmptyValue",
     [](const std::string &etc) {
         writeFile(etc + "/eth0-setting", "IP=10.0.0.1\nMask=\nGateway=10.0.0.254\n"
                                          "DNS=10.0.0.53\nMAC=02:00:00:00:00:01\n");
     },
     "line 2: no value"},
    {"ReaderDbMissing", [](const std::string &etc) { ::unlink((etc + "/reader.db").c_str()); },
     "reader.db: missing"},
    {"ReaderDbNoDatabase",
     [](const std::string &etc) { writeFile(etc + "/reader.db", std::string(2048, 'x')); },
     "reader.db: file is not a database"},
    {"ReaderInfoTableMissing",
     [](const std::string &etc) { runSql(etc + "/reader.db", "drop table readerInfo;"); },
     "reader.db: no table readerInfo"},
    {"ReaderInfoColumnMissing",
     [](const std::string &etc) {
         runSql(etc + "/reader.db", "drop table readerInfo; create table readerInfo(id "
                                    "INTEGER PRIMARY KEY, devAddr INTEGER, url TEXT);");
     },
     "table readerInfo has no column serverUrl"},
    {"NoRowOne",
     [](const std::string &etc) { runSql(etc + "/reader.db", "update readerInfo set id=2;"); },
     "has no row 1"},
    {"DevAddrText",
     [](const std::string &etc) {
         runSql(etc + "/reader.db", "update readerInfo set devAddr='seven' where id=1;");
     },
     "devAddr of row 1 is text, not an integer"},
    {"DevAddrNull",
     [](const std::string &etc) {
         runSql(etc + "/reader.db", "update readerInfo set devAddr=NULL where id=1;");
     },
     "devAddr of row 1 is null"},
    {"DevAddrBeyond32Bits",
     [](const std::string &etc) {
         runSql(etc + "/reader.db", "update readerInfo set devAddr=4294967303 where id=1;");
     },
     "outside the signed 32-bit range"},
    {"UrlTooLong",
     [](const std::string &etc) {
         runSql(etc + "/reader.db",
                "update readerInfo set serverUrl='https://h/" + std::string(290, 'p') + "';");
     },
     "serverUrl of row 1 is 300 bytes long"},
    {"UrlWithControlCharacter",
     [](const std::string &etc) {
         runSql(etc + "/reader.db",
                "update readerInfo set serverUrl='https://h/' || char(27) || '[2J';");
     },
     "serverUrl of row 1 holds a control character"},
    {"HttpUrlWithUser",
     [](const std::string &etc) {
         runSql(etc + "/reader.db",
                "update readerInfo set serverUrl='http://reader:secret@h/ws' where id=1;");
     },
     "serverUrl of row 1 is an http:// URL with a user part, whose password the daemon would "
     "send in clear"},
    {"CardDbMissing", [](const std::string &etc) { ::unlink((etc + "/card.db").c_str()); },
     "card.db: missing"},
    {"CardTableMissing",
     [](const std::string &etc) {
         runSql(etc + "/card.db", "drop table card; create table cards(id, cardNum);");
     },
     "card.db: no table card"},
    {"CardColumnMissing",
     [](const std::string &etc) {
         runSql(etc + "/card.db", "drop table card; create table card(id INTEGER PRIMARY "
                                  "KEY, number TEXT);");
     },
     "table card has no column cardNum"},
    // The daemon's configuration file is checked as the daemon reads it.
    {"ConfigUnknownKey",
     [](const std::string &etc) {
         std::filesystem::create_directory(etc + "/readerd");
         writeFile(etc + "/readerd/readerd.conf", "[mqtt]\nhost = broker\nhots = x\n");
     },
     "readerd/readerd.conf:3: [mqtt] hots: unknown key; no export to the broker"},
    {"ConfigBadLine",
     [](const std::string &etc) {
         std::filesystem::create_directory(etc + "/readerd");
         writeFile(etc + "/readerd/readerd.conf", "[events]\nmax_events\n");
     },
     "readerd/readerd.conf:2: [events]: not a [section], key = value or comment line; events not "
     "kept on the device"},
    // The TLS listener's files, which the daemon opens at start-up.
    {"TlsKeyOpenToOthers", [](const std::string &etc) { tlsBoard(etc, "", "", 0644); },
     "readerd/management.key: open to group or others (mode 0644); the daemon refuses it and "
     "keeps TLS closed: chmod 600 it"},
    {"TlsKeyReadableByGroup", [](const std::string &etc) { tlsBoard(etc, "", "", 0640); },
     "(mode 0640)"},
    {"TlsCertMissing", [](const std::string &etc) { tlsBoard(etc, "", "management.crt"); },
     "readerd/management.crt: No such file or directory ([management] cert); the daemon keeps "
     "TLS closed"},
    {"TlsKeyMissing", [](const std::string &etc) { tlsBoard(etc, "", "management.key"); },
     "readerd/management.key: No such file or directory ([management] key)"},
    {"TlsClientCaMissingAtItsOwnPath",
     [](const std::string &etc) { tlsBoard(etc, "client_ca = /etc/readerd/site-ca.crt\n"); },
     "readerd/site-ca.crt: No such file or directory ([management] client_ca)"},
    {"TlsAllFilesMissing",
     [](const std::string &etc) {
         tlsBoard(etc, "");
         for (const char *name : {"management.crt", "management.key", "client-ca.crt"})
             ::unlink((etc + "/readerd/" + name).c_str());
     },
     "management.crt: No such file or directory", 3},
    // The broker's files, which the exporter opens.
    {"MqttPasswordOpenToOthers", [](const std::string &etc) { mqttBoard(etc, "", 0644); },
     "readerd/mqtt.password: open to group or others (mode 0644); the daemon refuses it and "
     "exports nothing: chmod 600 it"},
    {"MqttCaMissing", [](const std::string &etc) { mqttBoard(etc, "site-ca.crt"); },
     "readerd/site-ca.crt: No such file or directory ([mqtt] ca_file); the daemon exports "
     "nothing"},
};

class Broken : public Board, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(Broken, CheckNamesTheProblem)
{
    BoardValues values;
    values.url = "https://gate/ws";
    ASSERT_EQ(provision(values), kExitOk) << error;
    writeFile(file("eth0-setting"), kNet);
    ASSERT_EQ(checkBoard(root()), std::vector<std::string>{});
    GetParam().breakIt(root() + "/etc");
    const std::vector<std::string> problems = checkBoard(root());
    ASSERT_EQ(problems.size(), GetParam().problems) << joined(problems);
    EXPECT_NE(problems[0].find(GetParam().says), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].rfind(root() + "/etc/", 0), 0u) << "names the file: " << problems[0];
}

INSTANTIATE_TEST_SUITE_P(Files, Broken, ::testing::ValuesIn(kBroken),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Board, TlsFilesAreCheckedOnlyWhenTlsIsOn)
{
    ASSERT_EQ(provision(), kExitOk) << error;
    writeFile(file("eth0-setting"), kNet);
    const std::string etc = root() + "/etc";
    // Files the daemon does not open: no problem, whatever their modes.
    tlsBoard(etc, "", "", 0644);
    writeFile(etc + "/readerd/readerd.conf", "[management]\ntls = off\nkey = /etc/open.key\n");
    EXPECT_EQ(checkBoard(root()), std::vector<std::string>{});
    // A key only its owner reads, whether it may write it or not.
    for (const mode_t mode : {0600, 0400}) {
        tlsBoard(etc, "", "", mode);
        EXPECT_EQ(checkBoard(root()), std::vector<std::string>{}) << std::oct << mode;
    }
}

TEST_F(Board, CheckOfAnEmptyImageListsEveryFile)
{
    const std::vector<std::string> problems = checkBoard(root());
    EXPECT_EQ(problems, (std::vector<std::string>{file("eth0-setting") + ": missing or unreadable",
                                                  file("reader.db") + ": missing",
                                                  file("card.db") + ": missing"}));
}

}  // namespace
