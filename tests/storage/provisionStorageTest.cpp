// scripts/provision-storage.sh makes files that the storage code reads and
// changes as it would on a board, stores outside text verbatim without
// letting it reach the SQL or the shell, and refuses bad input without
// leaving anything behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

// Runs bash with `args`, standard output and error going to `log`; gives the
// exit status.
int runBash(const std::vector<std::string> &args, const std::string &log)
{
    std::vector<char *> argv;
    static char bash[] = "/bin/bash";
    argv.push_back(bash);
    // execv takes pointers to writable characters, so argv points into these copies rather than
    // into the const arguments. The vector must not grow or shrink once the pointers are taken, or
    // they would dangle.
    std::vector<std::string> copies = args;
    for (std::string &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC makes the log hold the last run alone, so a test that runs the script twice
        // reads only the second run's output.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait and a child ended by a signal. It cannot be mistaken
    // for an exit status, which lies between 0 and 255; 127 means bash could not be started or did
    // not find what it was told to run.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Each test gets a fresh scratch folder. The log lies beside the board folder, not in it, so
// listings of the board show only what the script made.
class ProvisionStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runBash({"-c", "command -v sqlite3"}, dir.file("log")) != 0)
            GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    }

    int provision(std::vector<std::string> args)
    {
        // The board folder goes before the options. The vector is taken by value, so the caller's
        // arguments, such as a row of kRefused, stay unchanged.
        args.insert(args.begin(), {PROVISION_SCRIPT, board()});
        return runBash(args, dir.file("log"));
    }
    std::string board() const { return dir.file("etc"); }
    std::string file(const char *name) const { return board() + "/" + name; }
    std::string log() const { return readFile(dir.file("log")); }

    TempDir dir;
};

TEST_F(ProvisionStorage, DefaultsGiveABoardTheStorageCodeCanUse)
{
    ASSERT_EQ(provision({}), 0) << log();

    NetSettings settings{};
    ASSERT_EQ(readNetConfigAt(file("eth0-setting").c_str(), &settings), 0);
    const char *keys[] = {"IP", "Mask", "Gateway", "DNS", "MAC"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(settings.entry[i].key, keys[i]);
    EXPECT_STREQ(settings.entry[1].value, "255.255.255.0");

    // Starts at a value other than the expected 0, so a read that leaves it untouched is noticed.
    int32_t devAddr = 99;
    EXPECT_EQ(readDevAddrAt(file("reader.db").c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, 0);
    // No URL given: NULL, so the access check falls back to its endpoint.
    char url[256] = {};
    EXPECT_EQ(readUrlConfigAt(file("reader.db").c_str(), url, sizeof url), -1);
    EXPECT_EQ(writeUrlConfigAt(file("reader.db").c_str(), "https://gate"), 0);
    EXPECT_EQ(readUrlConfigAt(file("reader.db").c_str(), url, sizeof url), 0);

    EXPECT_EQ(readCardRecordAt(file("card.db").c_str()), nullptr);
    ASSERT_EQ(writeCardRecordAt(file("card.db").c_str(), "0A1B2C3D\n"), 0);
    PendingCardPtr card = readCardRecordAt(file("card.db").c_str());
    ASSERT_NE(card, nullptr);
    EXPECT_STREQ(card->cardNum, "0A1B2C3D\n");
    EXPECT_EQ(deleteCardRecordAt(file("card.db").c_str(), card->id), 0);
    EXPECT_EQ(readCardRecordAt(file("card.db").c_str()), nullptr);
}

TEST_F(ProvisionStorage, OutsideTextIsStoredVerbatim)
{
    // The quotes and semicolons would break out of an SQL string, and the touch and the backticks
    // would run in a shell. A touch that did run would leave a file named ran, which is looked for
    // below.
    const std::string url =
        "https://h/a'b;\"c\"; drop table readerInfo; -- $(touch " + dir.file("ran") + ") `id` \\x";
    // The number has a leading dash and leading zeros: it must be taken as a value, not an option,
    // and as decimal -12, where octal would give -10. Both the --ip=value and the --mac value
    // forms are used.
    ASSERT_EQ(provision({"--url", url, "--devaddr", "-0012", "--ip=10.1.2.3", "--mac",
                         "AA:BB:CC:DD:EE:FF"}),
              0)
        << log();
    int32_t devAddr = 0;
    char stored[256] = {};
    ASSERT_EQ(read_DevAddr_Url_ConfigAt(file("reader.db").c_str(), &devAddr, stored, sizeof stored),
              0);
    EXPECT_EQ(devAddr, -12);
    EXPECT_EQ(std::string(stored), url);
    EXPECT_FALSE(entryExists(dir.file("ran")));
    // Only IP and MAC were given, so the other three lines are defaults. Comparing the whole text
    // also fixes the order of the lines and the final line feed.
    EXPECT_EQ(readFile(file("eth0-setting")), "IP=10.1.2.3\nMask=255.255.255.0\nGateway=192.168.1."
                                              "1\nDNS=192.168.1.1\nMAC=AA:BB:CC:DD:EE:FF\n");
}

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
};

// Test listings show a row by its name.
void PrintTo(const RefusedCase &row, std::ostream *os)
{
    *os << row.name;
}

// 2147483648 is one more than an int32_t holds. In the row with a line feed, the second line would
// be a command to the sqlite3 tool if it got there as a line of its own.
const RefusedCase kRefused[] = {
    {"DevAddrTooLarge", {"--devaddr", "2147483648"}},
    {"DevAddrNotANumber", {"--devaddr", "12abc"}},
    {"UrlTooLong", {"--url", std::string(256, 'u')}},
    {"UrlWithLineFeed", {"--url", "https://a\n.shell touch x"}},
    {"NetworkLineTooLong", {"--ip", std::string(60, '1')}},
    {"UnknownOption", {"--colour", "red"}},
    {"OptionWithoutValue", {"--url"}},
};

class ProvisionRefused : public ProvisionStorage,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ProvisionRefused, NothingIsMade)
{
    // The exact status tells a refusal from a script that never ran, which gives 127 or -1.
    EXPECT_EQ(provision(GetParam().args), 2) << log();
    EXPECT_NE(log().find("provision-storage.sh: "), std::string::npos) << log();
    EXPECT_EQ(listFolder(board()), std::vector<std::string>{});
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, ProvisionRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProvisionStorage, ExistingFilesAreReplacedOnlyWithForce)
{
    ASSERT_EQ(provision({"--devaddr", "1"}), 0) << log();
    ASSERT_EQ(writeCardRecordAt(file("card.db").c_str(), "0A1B2C3D\n"), 0);

    // Without --force the run is refused as a whole: the old address and the waiting card are both
    // still there.
    EXPECT_EQ(provision({"--devaddr", "2"}), 2);
    int32_t devAddr = 0;
    ASSERT_EQ(readDevAddrAt(file("reader.db").c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, 1);
    EXPECT_NE(readCardRecordAt(file("card.db").c_str()), nullptr);

    ASSERT_EQ(provision({"--devaddr", "2", "--force"}), 0) << log();
    ASSERT_EQ(readDevAddrAt(file("reader.db").c_str(), &devAddr), 0);
    EXPECT_EQ(devAddr, 2);
    EXPECT_EQ(readCardRecordAt(file("card.db").c_str()), nullptr);
    // The exact list also fails on any temporary or backup file left by the replacement.
    EXPECT_EQ(listFolder(board()),
              (std::vector<std::string>{"card.db", "eth0-setting", "reader.db"}));
}

TEST_F(ProvisionStorage, HelpExplainsTheOptions)
{
    EXPECT_EQ(provision({"--help"}), 0);
    for (const char *option :
         {"--url", "--devaddr", "--ip", "--mask", "--gateway", "--dns", "--mac", "--force"})
        EXPECT_NE(log().find(option), std::string::npos) << option;
}

}  // namespace
