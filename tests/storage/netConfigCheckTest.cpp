// The settings file's line rules and their check: a line the rules take is
// one the daemon writes back, a line one byte longer is refused by both; the
// check of a file reports its problems in the file's order, with the
// caller's value rule last on each line.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/schema.h"
#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

// Builds a record whose five lines all fit, the longest being "Gateway=" or "MAC=" lines well
// under the limit, so when a test alters one entry, a failed write can only come from that entry.
// The strcpy calls rely on each name and value fitting its field.
storage::NetSettings boardSettings()
{
    storage::NetSettings settings{};
    const char *values[storage::kNetSettingCount] = {"192.168.1.100", "255.255.255.0",
                                                     "192.168.1.1", "8.8.8.8", "00:1A:2B:3C:4D:5E"};
    for (size_t i = 0; i < storage::kNetSettingCount; ++i) {
        std::strcpy(settings.entry[i].key, storage::kNetSettingNames[i]);
        std::strcpy(settings.entry[i].value, values[i]);
    }
    return settings;
}

// Key and value are std::string rather than record fields, so a case can be longer than the field
// it is meant for. The reason is compared word for word.
struct LineCase {
    const char *name;
    std::string key;
    std::string value;
    const char *why;  // nullptr: the line is sound
};

// The order of the rules shows in the reasons: "G=" with 64 characters makes 66 bytes, past the
// line limit too, yet the value's own length is what gets reported. The key of 32 makes a line of
// only 34 bytes, so nothing but the key rule can refuse it.
const LineCase kLines[] = {
    // "Gateway=" and a line feed take 9 of the 63 bytes.
    {"longest line", "Gateway", std::string(54, '1'), nullptr},
    {"one byte more", "Gateway", std::string(55, '1'),
     "it is longer than 62 bytes, so no network change can be stored"},
    {"longest key", std::string(31, 'K'), "1", nullptr},
    {"key past its field", std::string(32, 'K'), "1", "its key is longer than 31 bytes"},
    {"value past its field", "G", std::string(64, '1'), "its value is longer than 63 bytes"},
    {"carriage return", "Gateway", "1\r", "its value holds a control character"},
    {"empty value", "Gateway", "", "no value"},
};

TEST(NetLineRules, WhatTheRulesTakeIsWhatTheDaemonWritesBack)
{
    TempDir dir;
    const std::string path = dir.file("eth0-setting");
    for (const LineCase &line : kLines) {
        SCOPED_TRACE(line.name);
        char why[storage::kNetLineProblemCapacity] = {};
        // Index 2 is Gateway's place, yet a key of 31 K's is expected to pass: this call judges
        // the form of a line, while a wrong name is reported by the check of a whole file.
        const int sound =
            storage::netLineProblem(2, line.key, line.value, nullptr, why, sizeof why);
        EXPECT_EQ(sound, line.why == nullptr ? 0 : -1);
        EXPECT_STREQ(why, line.why == nullptr ? "" : line.why);

        // The fields hold only what fits them: the two cases past a field are
        // refused before any record could carry them.
        if (line.key.size() > storage::kNetKeyMaxLength ||
            line.value.size() > storage::kNetValueMaxLength)
            continue;
        // A fresh record for each case keeps one case's key or value out of the next.
        storage::NetSettings settings = boardSettings();
        std::strcpy(settings.entry[2].key, line.key.c_str());
        std::strcpy(settings.entry[2].value, line.value.c_str());
        // The 2 stands for "=" and the line feed: 7 + 54 + 2 = 63 fits, 7 + 55 + 2 = 64 does not.
        // Length alone decides here, so the carriage return and the empty value, which the rules
        // refuse, are still expected to be written.
        const bool lineFits = line.key.size() + line.value.size() + 2 <= storage::kNetLineMaxLength;
        const std::string out = captureOutput(
            STDOUT_FILENO,
            [&] { EXPECT_EQ(storage::writeNetConfig(path.c_str(), &settings) == 0, lineFits); },
            dir.file("stdout"));
        // The writer is silent on success and prints something on failure, so empty output has to
        // go with a line that fits.
        EXPECT_EQ(out.empty(), lineFits) << out;
    }
}

TEST(NetLineRules, TheCallersValueRuleComesLastAndItsReasonIsCutToTheBuffer)
{
    // Being static, the list can be used by a lambda that captures nothing. It also outlives the
    // test body, hence the clear before use in case the test is repeated in one process.
    static std::vector<std::pair<size_t, std::string>> asked;
    asked.clear();
    const storage::NetValueRule refuseAll = [](size_t position, const char *value) -> const char * {
        asked.emplace_back(position, value);
        return "not this form";
    };
    char why[storage::kNetLineProblemCapacity] = {};
    EXPECT_EQ(storage::netLineProblem(4, "MAC", "", refuseAll, why, sizeof why), -1);
    EXPECT_STREQ(why, "no value");
    EXPECT_TRUE(asked.empty()) << "a line that breaks the file's rules is not asked about";

    // The view ends after five characters, just before the NUL, and the rule must be handed
    // exactly "00:11" along with the position it was called for.
    EXPECT_EQ(storage::netLineProblem(4, "MAC", std::string_view("00:11\0junk", 5), refuseAll, why,
                                      sizeof why),
              -1);
    EXPECT_STREQ(why, "not this form");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(size_t{4}, std::string("00:11")));

    // "no value" needs nine bytes with its terminator, so eight leave room for seven characters.
    // The buffer starts uninitialised, which means the terminator has to come from the call.
    char small[8];
    EXPECT_EQ(storage::netLineProblem(0, "IP", "", nullptr, small, sizeof small), -1);
    EXPECT_STREQ(small, "no valu");
}

// The untyped pointer must be the vector given to the check beside this function. Each text is
// copied into a string, so it need not outlive the call.
void collect(void *problems, const char *problem)
{
    static_cast<std::vector<std::string> *>(problems)->push_back(problem);
}

TEST(NetConfigCheck, ProblemsComeInTheFilesOrder)
{
    TempDir dir;
    const std::string path = dir.file("eth0-setting");
    const storage::NetValueRule noDots = [](size_t, const char *value) -> const char * {
        return std::strchr(value, '.') != nullptr ? "dotted" : nullptr;
    };
    struct FileCase {
        const char *name;
        std::string content;
        std::vector<std::string> problems;  // after the path
    };
    // Positions count from 0 but reported lines count from 1. A wrong number of lines is the sole
    // problem expected for such a file: the sixth line "x" has no "=" and still adds no second
    // report.
    const std::vector<FileCase> cases = {
        {"sound", "IP=1\nMask=2\nGateway=3\nDNS=4\nMAC=5\n", {}},
        {"no line feed at the end", "IP=1\nMask=2\nGateway=3\nDNS=4\nMAC=5", {}},
        {"several lines wrong",
         "IP=1\nmask=2\nGateway\nDNS=4.4\nMAC=\n",
         {" line 2: key \"mask\" where Mask belongs (the daemon goes by the line's position)",
          " line 3: no \"=\" (Gateway=VALUE belongs here)", " line 4: dotted",
          " line 5: no value"}},
        {"too few",
         "IP=1\nMask=2\n",
         {": 2 lines; the daemon needs five (IP, Mask, Gateway, DNS, MAC)"}},
        {"too many",
         "IP=1\nMask=2\nGateway=3\nDNS=4\nMAC=5\nx\n",
         {": 6 lines; the daemon reads five and drops the rest when it writes the file"}},
    };
    for (const FileCase &file : cases) {
        SCOPED_TRACE(file.name);
        writeFile(path, file.content);
        std::vector<std::string> problems;
        // The return value is the number of problems, 4 for the case with several wrong lines and
        // 0 for a sound file.
        EXPECT_EQ(storage::checkNetConfigFile(path.c_str(), noDots, collect, &problems),
                  static_cast<int>(file.problems.size()));
        std::vector<std::string> expected;
        for (const std::string &problem : file.problems)
            expected.push_back(path + problem);
        EXPECT_EQ(problems, expected);
    }

    std::vector<std::string> problems;
    // A file that cannot be read counts as one problem and is reported through the same callback,
    // not by a negative result.
    EXPECT_EQ(storage::checkNetConfigFile(dir.file("missing").c_str(), noDots, collect, &problems),
              1);
    EXPECT_EQ(problems, std::vector<std::string>{dir.file("missing") + ": missing or unreadable"});
}

}  // namespace
