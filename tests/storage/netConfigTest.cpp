// The network settings file on real files: what a read makes of each kind of
// line, what a write produces, that a write which fails part-way leaves the
// old file whole, and that writers and readers running at once only ever
// leave and see a whole file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

using Entries = std::array<std::pair<std::string, std::string>, 5>;

storage::NetSettings makeSettings(const Entries &entries)
{
    storage::NetSettings settings{};
    for (size_t i = 0; i < entries.size(); ++i) {
        std::strncpy(settings.entry[i].key, entries[i].first.c_str(),
                     sizeof settings.entry[i].key - 1);
        std::strncpy(settings.entry[i].value, entries[i].second.c_str(),
                     sizeof settings.entry[i].value - 1);
    }
    return settings;
}

Entries entriesOf(const storage::NetSettings &settings)
{
    Entries entries;
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = {settings.entry[i].key, settings.entry[i].value};
    return entries;
}

const Entries kPreset = {
    {{"pre0", "v0"}, {"pre1", "v1"}, {"pre2", "v2"}, {"pre3", "v3"}, {"pre4", "v4"}}};

const Entries kBoard = {{{"IP", "192.168.1.100"},
                         {"Mask", "255.255.255.0"},
                         {"Gateway", "192.168.1.1"},
                         {"DNS", "8.8.8.8"},
                         {"MAC", "00:1A:2B:3C:4D:5E"}}};

const std::string kBoardFile = "IP=192.168.1.100\nMask=255.255.255.0\nGateway=192.168.1.1\nDNS=8.8."
                               "8.8\nMAC=00:1A:2B:3C:4D:5E\n";

class NetConfigFile : public ::testing::Test {
protected:
    std::string path() const { return dir.file("eth0-setting"); }
    std::string printed(const std::function<void()> &body)
    {
        return captureOutput(STDOUT_FILENO, body, dir.file("stdout"));
    }

    TempDir dir;
};

// --- reading -----------------------------------------------------------------

struct ReadCase {
    const char *name;
    std::string content;
    Entries expected;  // the record read over kPreset
};

// Test listings show a row by its name.
void PrintTo(const ReadCase &row, std::ostream *os)
{
    *os << row.name;
}

const std::string k40 = std::string(40, 'K');
const std::string k31 = std::string(31, 'K');
const std::string v100 = std::string(100, 'v');
const std::string v63 = std::string(63, 'v');

const ReadCase kReadCases[] = {
    {"ThreeLinesLeaveTheLastTwoAsSet",
     "IP=10.0.0.5\nMask=255.0.0.0\nGateway=10.0.0.1\n",
     {{{"IP", "10.0.0.5"},
       {"Mask", "255.0.0.0"},
       {"Gateway", "10.0.0.1"},
       kPreset[3],
       kPreset[4]}}},
    {"LinesPastTheFifthAreIgnored",
     "a=1\nb=2\nc=3\nd=4\ne=5\nf=6\ng=7\n",
     {{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}}},
    {"ValueKeepsFurtherEquals",
     "k=a=b\n",
     {{{"k", "a=b"}, kPreset[1], kPreset[2], kPreset[3], kPreset[4]}}},
    {"CarriageReturnStaysInTheValue",
     "IP=1.2.3.4\r\nMask=255.255.255.0\r\n",
     {{{"IP", "1.2.3.4\r"}, {"Mask", "255.255.255.0\r"}, kPreset[2], kPreset[3], kPreset[4]}}},
    {"LastLineWithoutLineFeedKeepsEveryCharacter",
     "IP=1.2.3.4\nMask=255.255.0.0",
     {{{"IP", "1.2.3.4"}, {"Mask", "255.255.0.0"}, kPreset[2], kPreset[3], kPreset[4]}}},
    {"EmptyFileLeavesEveryEntry", "", kPreset},
    {"EmptyKeyAndValue", "=\n=x\n", {{{"", ""}, {"", "x"}, kPreset[2], kPreset[3], kPreset[4]}}},
    // A line without "=" keeps its position: the entries after it keep their
    // meaning, and its text is the value.
    {"LineWithoutEqualsIsAValueWithoutKey",
     "IP=1\njunk line\nGateway=3\n",
     {{{"IP", "1"}, {"", "junk line"}, {"Gateway", "3"}, kPreset[3], kPreset[4]}}},
    {"EmptyLineHoldsItsPosition",
     "IP=1\n\nGateway=3\n",
     {{{"IP", "1"}, {"", ""}, {"Gateway", "3"}, kPreset[3], kPreset[4]}}},
    {"LongestKeyAndValueKeptWhole",
     k31 + "=" + v63 + "\n",
     {{{k31, v63}, kPreset[1], kPreset[2], kPreset[3], kPreset[4]}}},
    {"OverlongKeyIsCutAndNeighboursStay",
     "IP=1\n" + k40 + "=value\nGateway=3\n",
     {{{"IP", "1"}, {k31, "value"}, {"Gateway", "3"}, kPreset[3], kPreset[4]}}},
    {"OverlongValueIsCutAndNeighboursStay",
     "IP=" + v100 + "\nMask=2\n",
     {{{"IP", v63}, {"Mask", "2"}, kPreset[2], kPreset[3], kPreset[4]}}},
    {"OverlongLineWithoutEqualsIsCut",
     v100 + "\nMask=2\n",
     {{{"", v63}, {"Mask", "2"}, kPreset[2], kPreset[3], kPreset[4]}}},
};

class NetConfigRead : public NetConfigFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(NetConfigRead, FillsEntriesFromTheFirstFiveLines)
{
    writeFile(path(), GetParam().content);
    storage::NetSettings settings = makeSettings(kPreset);
    int rc = -2;
    EXPECT_EQ(printed([&] { rc = storage::readNetConfig(path().c_str(), &settings); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(entriesOf(settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, NetConfigRead, ::testing::ValuesIn(kReadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetConfigFile, ReadOfAMissingFileFailsSilentlyAndCreatesNothing)
{
    storage::NetSettings settings = makeSettings(kPreset);
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = storage::readNetConfig(path().c_str(), &settings); }), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(entriesOf(settings), kPreset);
    EXPECT_FALSE(entryExists(path()));
}

// --- writing -----------------------------------------------------------------

TEST_F(NetConfigFile, WriteProducesFiveLines)
{
    writeFile(path(), "old\n");
    const storage::NetSettings settings = makeSettings(kBoard);
    int rc = -2;
    EXPECT_EQ(printed([&] { rc = storage::writeNetConfig(path().c_str(), &settings); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(path()), kBoardFile);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"eth0-setting"});
}

struct RoundTripCase {
    const char *name;
    std::string before;
    std::string after;  // after a read into a cleared record and a write of it
};

// Test listings show a row by its name.
void PrintTo(const RoundTripCase &row, std::ostream *os)
{
    *os << row.name;
}

const RoundTripCase kRoundTrips[] = {
    // Keys are carried byte for byte, whatever they say.
    {"KeysAndCarriageReturnsWrittenBack",
     "ipaddr=10.1.1.1\r\nnetmask=255.0.0.0\r\ngw=10.1.1.254\r\nnameserver=1.1.1.1\r\nhwaddr=AA:BB:"
     "CC:DD:EE:FF\r\n",
     "ipaddr=10.1.1.1\r\nnetmask=255.0.0.0\r\ngw=10.1.1.254\r\nnameserver=1.1.1.1\r\nhwaddr=AA:BB:"
     "CC:DD:EE:FF\r\n"},
    {"ThreeLinesBecomeFive", "IP=1\nMask=2\nGateway=3\n", "IP=1\nMask=2\nGateway=3\n=\n=\n"},
    {"LinesPastTheFifthAreGone", kBoardFile + "extra=1\nmore=2\n", kBoardFile},
    {"LastLineGetsItsLineFeed", "a=1\nb=2\nc=3\nd=4\ne=5", "a=1\nb=2\nc=3\nd=4\ne=5\n"},
};

class NetConfigRoundTrip : public NetConfigFile,
                           public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(NetConfigRoundTrip, ReadThenWrite)
{
    writeFile(path(), GetParam().before);
    storage::NetSettings settings{};
    ASSERT_EQ(storage::readNetConfig(path().c_str(), &settings), 0);
    ASSERT_EQ(storage::writeNetConfig(path().c_str(), &settings), 0);
    EXPECT_EQ(readFile(path()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Files, NetConfigRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetConfigFile, ValueSetAfterAShortReadIsWrittenWithAnEmptyKey)
{
    writeFile(path(), "IP=1\nMask=2\nGateway=3\n");
    storage::NetSettings settings{};
    ASSERT_EQ(storage::readNetConfig(path().c_str(), &settings), 0);
    std::strcpy(settings.entry[3].value, "8.8.8.8");
    ASSERT_EQ(storage::writeNetConfig(path().c_str(), &settings), 0);
    EXPECT_EQ(readFile(path()), "IP=1\nMask=2\nGateway=3\n=8.8.8.8\n=\n");
}

// Records that cannot be written faithfully are refused whole: the old file
// stays as it was, byte for byte.
struct RefusedCase {
    const char *name;
    std::function<void(storage::NetSettings *)> spoil;
    bool refused;
};

// Test listings show a row by its name.
void PrintTo(const RefusedCase &row, std::ostream *os)
{
    *os << row.name;
}

const RefusedCase kRefusedCases[] = {
    {"ValueWithLineFeed",
     [](storage::NetSettings *s) { std::strcpy(s->entry[2].value, "10.0.0.1\nDNS=6.6.6.6"); },
     true},
    {"KeyWithLineFeed", [](storage::NetSettings *s) { std::strcpy(s->entry[0].key, "I\nP"); },
     true},
    // "MAC=" + 59 characters + line feed: 64 bytes, one too many.
    {"LineOfSixtyFourBytes",
     [](storage::NetSettings *s) { std::strcpy(s->entry[4].value, std::string(59, 'x').c_str()); },
     true},
    {"LineOfSixtyThreeBytesIsWritten",
     [](storage::NetSettings *s) { std::strcpy(s->entry[4].value, std::string(58, 'x').c_str()); },
     false},
    {"LongestKeyWithLongestValue",
     [](storage::NetSettings *s) {
         std::strcpy(s->entry[1].key, std::string(31, 'k').c_str());
         std::strcpy(s->entry[1].value, std::string(63, 'v').c_str());
     },
     true},
    {"ValueNotTerminated",
     [](storage::NetSettings *s) { std::memset(s->entry[3].value, 'x', sizeof s->entry[3].value); },
     true},
    {"KeyNotTerminated",
     [](storage::NetSettings *s) { std::memset(s->entry[3].key, 'k', sizeof s->entry[3].key); },
     true},
};

class NetConfigRefused : public NetConfigFile, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NetConfigRefused, RecordThatCannotBeWrittenLeavesTheFile)
{
    writeFile(path(), kBoardFile);
    storage::NetSettings settings = makeSettings(kBoard);
    GetParam().spoil(&settings);
    int rc = -2;
    const std::string out =
        printed([&] { rc = storage::writeNetConfig(path().c_str(), &settings); });
    if (GetParam().refused) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, "Write " + path() + " failed");
        EXPECT_EQ(readFile(path()), kBoardFile);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
        const std::string firstFour = kBoardFile.substr(0, kBoardFile.find("MAC="));
        EXPECT_EQ(readFile(path()), firstFour + "MAC=" + std::string(58, 'x') + "\n");
    }
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"eth0-setting"});
}

INSTANTIATE_TEST_SUITE_P(Records, NetConfigRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetConfigFile, MissingFileIsCreatedWithTheModeTheUmaskGives)
{
    const mode_t saved = ::umask(027);
    const storage::NetSettings settings = makeSettings(kBoard);
    const int rc = storage::writeNetConfig(path().c_str(), &settings);
    ::umask(saved);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(readFile(path()), kBoardFile);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(NetConfigFile, RewriteKeepsModeAndOwner)
{
    writeFile(path(), kBoardFile);
    ASSERT_EQ(::chmod(path().c_str(), 0604), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path().c_str(), 4321, 8765), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);

    storage::NetSettings settings = makeSettings(kBoard);
    std::strcpy(settings.entry[0].value, "10.9.8.7");
    ASSERT_EQ(storage::writeNetConfig(path().c_str(), &settings), 0);

    struct stat after {};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file should be replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(readFile(path()).substr(0, 12), "IP=10.9.8.7\n");
}

// A board may keep /etc read-only with the settings file linked into a data
// partition: the link stays, the file it names is replaced.
TEST_F(NetConfigFile, SymbolicLinkIsFollowed)
{
    ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
    const std::string real = dir.file("data/eth0-setting");
    writeFile(real, "IP=old\n");
    ASSERT_EQ(::symlink(real.c_str(), path().c_str()), 0);

    const storage::NetSettings settings = makeSettings(kBoard);
    ASSERT_EQ(storage::writeNetConfig(path().c_str(), &settings), 0);

    struct stat link {};
    ASSERT_EQ(::lstat(path().c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(readFile(real), kBoardFile);
    EXPECT_EQ(listFolder(dir.file("data")), std::vector<std::string>{"eth0-setting"});
}

// --- a write that fails part-way -----------------------------------------------

// Each case runs in a child, which arranges for the write to fail after the
// old file was made, then reports what it saw in files of the test folder
// (outside any mount of the child).
struct FailureCase {
    const char *name;
    bool mounts;
    // Run in the child around the write, once folder `at` holds the old file.
    std::function<bool(const std::string &at)> breakFolder;
    std::function<void()> mendAfterWrite;
};

// Test listings show a row by its name.
void PrintTo(const FailureCase &row, std::ostream *os)
{
    *os << row.name;
}

const FailureCase kFailureCases[] = {
    {"ReadOnlyFolder", true, [](const std::string &at) { return remountReadOnly(at); }, [] {}},
    {"FullFileSystem", true,
     [](const std::string &at) {
         // Fill what is left; the new file then gets no room at all.
         const int fd = ::open((at + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
         std::array<char, 4096> block{};
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         const bool full = errno == ENOSPC;
         ::close(fd);
         return full;
     },
     [] {}},
    // The new file takes the first bytes and then hits the size limit.
    {"FileSizeLimitPartWay", false,
     [](const std::string &) {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 30;
         return setrlimit(RLIMIT_FSIZE, &limit) == 0;
     },
     [] {
         rlimit limit{};
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = limit.rlim_max;
         setrlimit(RLIMIT_FSIZE, &limit);
     }},
};

// What `body` prints on stdout, caught in a pipe: a process-wide file size
// limit cuts what goes to a file, never what goes to a pipe. The text must fit
// the pipe (64 KiB), since it is read only once `body` is done.
std::string capturedThroughPipe(const std::function<void()> &body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "(no pipe)";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);  // the last write end goes: the read sees its end
    ::close(saved);
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = ::read(fds[0], buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<size_t>(n));
    ::close(fds[0]);
    return text;
}

class NetConfigFailure : public NetConfigFile, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NetConfigFailure, OldFileStaysWhole)
{
    const FailureCase &c = GetParam();
    if (c.mounts && !canMount())
        GTEST_SKIP() << "needs root to mount";
    const std::string at = dir.file("mnt");
    const std::string target = at + "/eth0-setting";
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    const std::string oldFile =
        "IP=10.0.0.1\nMask=255.0.0.0\nGateway=10.0.0.254\nDNS=10.0.0.2\nMAC=02:00:00:00:00:01\n";

    const int status = runInChild([&] {
        if (c.mounts && !(enterPrivateMounts() && mountTmpfs(at, "size=64k")))
            return 10;
        writeFile(target, oldFile);
        const storage::NetSettings settings = makeSettings(kBoard);
        bool broken = false;
        int rc = -2;
        // The message is out at once, while the limits still hold: a pipe
        // takes it whole where a capture file would be cut by a file size
        // limit.
        const std::string out = capturedThroughPipe([&] {
            broken = c.breakFolder(at);
            if (broken)
                rc = storage::writeNetConfig(target.c_str(), &settings);
            c.mendAfterWrite();
        });
        if (!broken)
            return 11;
        writeFile(dir.file("report.rc"), std::to_string(rc));
        writeFile(dir.file("report.stdout"), out);
        writeFile(dir.file("report.after"), readFile(target));
        std::string names;
        for (const std::string &name : listFolder(at))
            names += name + " ";
        writeFile(dir.file("report.folder"), names);
        return 0;
    });
    ASSERT_EQ(status, 0) << "the child could not set up the failure";
    EXPECT_EQ(readFile(dir.file("report.rc")), "-1");
    EXPECT_EQ(readFile(dir.file("report.stdout")), "Write " + target + " failed");
    EXPECT_EQ(readFile(dir.file("report.after")), oldFile);
    // No half-made new file is left beside it.
    const std::string folder = readFile(dir.file("report.folder"));
    EXPECT_EQ(folder.find(".new"), std::string::npos) << folder;
}

INSTANTIATE_TEST_SUITE_P(Failures, NetConfigFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- readers beside a writer ---------------------------------------------------

TEST_F(NetConfigFile, ReadersBesideAWriterOnlySeeWholeFiles)
{
    const Entries a = {{{"IP", "10.0.0.1"},
                        {"Mask", "255.0.0.0"},
                        {"Gateway", "10.0.0.254"},
                        {"DNS", "10.0.0.2"},
                        {"MAC", "02:00:00:00:00:0A"}}};
    const Entries b = {{{"IP", "172.16.200.201"},
                        {"Mask", "255.255.255.0"},
                        {"Gateway", "172.16.200.1"},
                        {"DNS", "172.16.0.53"},
                        {"MAC", "02:00:00:00:00:0B"}}};
    const storage::NetSettings recordA = makeSettings(a);
    const storage::NetSettings recordB = makeSettings(b);
    ASSERT_EQ(storage::writeNetConfig(path().c_str(), &recordA), 0);

    // The writer goes on until the reader has read beside it a number of
    // times: on a loaded machine the reader thread may not run at all while
    // a fixed number of writes is made.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> writeFailures{0};
    std::thread writer([&] {
        for (int i = 0; i < 60 || (reads < 60 && i < 100000); ++i) {
            if (storage::writeNetConfig(path().c_str(), i % 2 ? &recordA : &recordB) != 0)
                ++writeFailures;
        }
        done = true;
    });
    int torn = 0;
    int failedReads = 0;
    while (!done) {
        storage::NetSettings settings{};
        if (storage::readNetConfig(path().c_str(), &settings) != 0) {
            ++failedReads;
            continue;
        }
        const Entries seen = entriesOf(settings);
        if (seen != a && seen != b)
            ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(writeFailures, 0);
    EXPECT_EQ(failedReads, 0);
    EXPECT_EQ(torn, 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads, 0);
}

// The command server and the discovery server may both store a network
// change at the same moment; their writes share the one new file beside the
// settings file, so only the lock keeps one write from unlinking or renaming
// the other's half-made file.
TEST_F(NetConfigFile, WritersAtOnceEachSucceedAndLeaveOneWholeRecord)
{
    const std::array<Entries, 3> records = {{
        {{{"IP", "10.0.0.1"},
          {"Mask", "255.0.0.0"},
          {"Gateway", "10.0.0.254"},
          {"DNS", "10.0.0.2"},
          {"MAC", "02:00:00:00:00:0A"}}},
        {{{"IP", "172.16.200.201"},
          {"Mask", "255.255.255.0"},
          {"Gateway", "172.16.200.1"},
          {"DNS", "172.16.0.53"},
          {"MAC", "02:00:00:00:00:0B"}}},
        {{{"IP", "192.168.100.100"},
          {"Mask", "255.255.0.0"},
          {"Gateway", "192.168.0.1"},
          {"DNS", "192.168.0.53"},
          {"MAC", "02:00:00:00:00:0C"}}},
    }};
    const auto known = [&](const Entries &seen) {
        return std::find(records.begin(), records.end(), seen) != records.end();
    };
    const storage::NetSettings first = makeSettings(records[0]);
    ASSERT_EQ(storage::writeNetConfig(path().c_str(), &first), 0);

    constexpr int kWritesEach = 200;
    std::atomic<int> writersLeft{static_cast<int>(records.size())};
    std::atomic<int> writeFailures{0};
    std::atomic<int> reads{0};  // the writers go on until some are made
    int failedReads = 0;
    int torn = 0;
    const std::string out = printed([&] {
        std::vector<std::thread> writers;
        for (const Entries &record : records) {
            writers.emplace_back([&, settings = makeSettings(record)] {
                for (int i = 0; i < kWritesEach || (reads < 60 && i < 100000); ++i) {
                    if (storage::writeNetConfig(path().c_str(), &settings) != 0)
                        ++writeFailures;
                }
                --writersLeft;
            });
        }
        std::thread reader([&] {
            while (writersLeft > 0) {
                storage::NetSettings settings{};
                if (storage::readNetConfig(path().c_str(), &settings) != 0)
                    ++failedReads;
                else if (!known(entriesOf(settings)))
                    ++torn;
                ++reads;
            }
        });
        for (std::thread &writer : writers)
            writer.join();
        reader.join();
    });
    EXPECT_EQ(writeFailures, 0) << "of at least " << records.size() * kWritesEach << " writes";
    EXPECT_EQ(out.substr(0, 80), "") << "(shown in part)";
    EXPECT_EQ(failedReads, 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(torn, 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads, 0);
    storage::NetSettings last{};
    ASSERT_EQ(storage::readNetConfig(path().c_str(), &last), 0);
    EXPECT_TRUE(known(entriesOf(last)));
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"eth0-setting"});
}

}  // namespace
