// The module's command set against the simulated module: the request each
// command sends, the flag rule, getReaderInfo's outputs, the error lines and
// the CardNumber text.
#include <array>
#include <cstring>
#include <functional>

#include "readerHarness.h"

namespace {

using readerTest::CapturedOutput;
using readerTest::SimulatedReader;

using Command = std::function<int(int fd)>;

// What a command returned and all it wrote to standard output while it ran.
struct Printed {
    int result;
    std::string stdoutText;
};

// Runs one command on the simulated module's descriptor. The capture is in place before the
// command starts and is read after it has returned, so the text holds all of its lines.
Printed run(SimulatedReader &reader, const Command &command)
{
    CapturedOutput captured(STDOUT_FILENO);
    const int result = command(reader.fd());
    return {result, captured.text()};
}

// Pins the whole frame: AA, two zero bytes, LEN, the command, its data, the checksum and BB. LEN
// counts the command and data bytes, and the checksum is the XOR of everything between AA and
// itself: for ctrReaderRelay 01 ^ 93 = 92.
TEST(ReaderCommands, EachCommandSendsItsRequest)
{
    struct Case {
        const char *name;
        Command command;
        const char *request;
    };
    // setReaderInfo puts the constants 00 01 between its third and fourth values; 9, 8, 7, 6 all
    // differ, so a swapped pair would show. The buzzer, relay and light requests carry no data,
    // which is why 5 and -1 send the same as 1. Command 97 carries light, buzzer and relay in that
    // order, and the ctrReaderDev commands for a single part fill the other two with 0.
    const Case cases[] = {
        {"setReaderInfo 3 3 1 0", [](int fd) { return reader::setReaderInfo(fd, 3, 3, 1, 0); },
         "AA 00 00 07 90 03 03 01 00 01 00 97 BB"},
        {"setReaderInfo puts status last",
         [](int fd) { return reader::setReaderInfo(fd, 9, 8, 7, 6); },
         "AA 00 00 07 90 09 08 07 00 01 06 96 BB"},
        {"getReaderInfo",
         [](int fd) {
             uint8_t a, b, c, d;
             return reader::getReaderInfo(fd, &a, &b, &c, &d);
         },
         "AA 00 00 01 91 90 BB"},
        {"ctrReaderBuzzer 1", [](int fd) { return reader::ctrReaderBuzzer(fd, 1); },
         "AA 00 00 01 92 93 BB"},
        {"ctrReaderRelay 1", [](int fd) { return reader::ctrReaderRelay(fd, 1); },
         "AA 00 00 01 93 92 BB"},
        {"ctrReaderLight 1", [](int fd) { return reader::ctrReaderLight(fd, 1); },
         "AA 00 00 01 94 95 BB"},
        {"ctrReaderLight 5 sends what 1 sends",
         [](int fd) { return reader::ctrReaderLight(fd, 5); }, "AA 00 00 01 94 95 BB"},
        {"ctrReaderBuzzer -1 is set too", [](int fd) { return reader::ctrReaderBuzzer(fd, -1); },
         "AA 00 00 01 92 93 BB"},
        {"ctrReaderDevice 2 0 1", [](int fd) { return reader::ctrReaderDevice(fd, 2, 0, 1); },
         "AA 00 00 04 97 02 00 01 90 BB"},
        {"ctrReaderDevLight 2", [](int fd) { return reader::ctrReaderDevLight(fd, 2); },
         "AA 00 00 04 97 02 00 00 91 BB"},
        {"ctrReaderDevBuzzer 1", [](int fd) { return reader::ctrReaderDevBuzzer(fd, 1); },
         "AA 00 00 04 97 00 01 00 92 BB"},
        {"ctrReaderDevRelay 1", [](int fd) { return reader::ctrReaderDevRelay(fd, 1); },
         "AA 00 00 04 97 00 00 01 92 BB"},
        {"getReaderUid",
         [](int fd) {
             char number[reader::kCardNumberSize] = {};
             return reader::getReaderUid(fd, number);
         },
         "AA 00 00 01 95 94 BB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        // getReaderUid returns 0 only when a card answers, so one is present for every case.
        reader.command("card 4D3C2B1A");
        const Printed r = run(reader, c.command);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.stdoutText, "");
        ASSERT_TRUE(reader.waitReceived(1));
        // The full list is compared, so a second request would fail the case as well as a wrong
        // one.
        EXPECT_EQ(reader.received(), std::vector<std::string>{c.request});
    }
}

TEST(ReaderCommands, FlagZeroSendsNothing)
{
    SimulatedReader reader;
    // Every reply would be an error: a command that did send would fail.
    reader.command("error 92 01 0");
    reader.command("error 93 01 0");
    reader.command("error 94 01 0");
    const Printed r = run(reader, [](int fd) {
        // The results are ORed, so a -1 from any of the three makes the whole -1.
        return reader::ctrReaderBuzzer(fd, 0) | reader::ctrReaderRelay(fd, 0) |
               reader::ctrReaderLight(fd, 0);
    });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.stdoutText, "");
    // A request sent afterwards is the first thing on the line.
    reader.command("reset");
    // Flag 1 does send, and the result 0 shows that the error set for command 93 is gone after the
    // reset.
    EXPECT_EQ(reader::ctrReaderRelay(reader.fd(), 1), 0);
    ASSERT_TRUE(reader.waitReceived(1));
    EXPECT_EQ(reader.received(), std::vector<std::string>{"AA 00 00 01 93 92 BB"});
}

// The outputs of one getReaderInfo call. The values start at 0x77 and the result at 99 as markers,
// so an output the command did not write can be told from one it did.
struct ReaderInfo {
    std::array<uint8_t, 4> values{0x77, 0x77, 0x77, 0x77};
    int result = 99;
    std::string stdoutText;
};

// Starts from fresh markers on every call and hands getReaderInfo a pointer to each of the four
// elements, so the array shows the order of its outputs.
ReaderInfo readInfo(SimulatedReader &reader)
{
    ReaderInfo info;
    CapturedOutput captured(STDOUT_FILENO);
    info.result = reader::getReaderInfo(reader.fd(), &info.values[0], &info.values[1],
                                        &info.values[2], &info.values[3]);
    info.stdoutText = captured.text();
    return info;
}

TEST(ReaderCommands, GetReaderInfoReadsDataBytes0125)
{
    SimulatedReader reader;
    // Bytes 3 and 4 differ from the constants 00 01, so a shifted read shows.
    reader.command("data 91 050A03EEDD00");
    const ReaderInfo info = readInfo(reader);
    EXPECT_EQ(info.result, 0);
    // From 05 0A 03 EE DD 00 the first three outputs are bytes 0 to 2 (5, 10, 3) and the fourth is
    // byte 5 (0); EE and DD must not appear.
    EXPECT_EQ(info.values, (std::array<uint8_t, 4>{5, 10, 3, 0}));
    EXPECT_EQ(info.stdoutText, "");

    // The same order must hold for the reply the simulator builds from its own parameters.
    reader.command("params 01 02 03 04");
    EXPECT_EQ(readInfo(reader).values, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

// The outputs are written all together or not at all: a reply of 5 data bytes does hold the first
// three values, but since byte 5 is missing none of them is stored.
TEST(ReaderCommands, GetReaderInfoFailureLeavesOutputsUnchanged)
{
    struct Case {
        const char *name;
        const char *scenario;
        const char *stdoutText;
    };
    const Case cases[] = {
        // A short reply carries a parameter, not a code: 00 as for no code.
        {"5 data bytes", "data 91 050A030001", "Get reader info error: 00\n"},
        {"no data", "data 91 -", "Get reader info error: 00\n"},
        {"error code", "error 91 3C", "Get reader info error: 3C\n"},
        {"bad checksum", "garble checksum", "Get reader info error: 00\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        // Valid parameters are set first, so it is the scenario after them that makes the call
        // fail.
        reader.command("params 05 0A 03 00");
        reader.command(c.scenario);
        const ReaderInfo info = readInfo(reader);
        EXPECT_EQ(info.result, -1);
        EXPECT_EQ(info.values, (std::array<uint8_t, 4>{0x77, 0x77, 0x77, 0x77}));
        EXPECT_EQ(info.stdoutText, c.stdoutText);
    }
}

// Each command's error line, with the module's code after an error reply
// and 00 when the module sent none.
TEST(ReaderCommands, ErrorLines)
{
    struct Case {
        const char *name;
        const char *scenario;
        Command command;
        const char *stdoutText;
    };
    // The codes differ from case to case, so a fixed or mixed-up code would show, and 0C, 05 and
    // 07 show that two hex digits are printed. All four ctrReaderDev commands go out as command 97
    // and share one error line. Without any reply the timeout line comes first, then the command's
    // own line with 00.
    const Case cases[] = {
        {"setReaderInfo", "error 90 A1",
         [](int fd) { return reader::setReaderInfo(fd, 3, 3, 1, 0); },
         "Set reader info error: A1\n"},
        {"getReaderInfo", "error 91 B2",
         [](int fd) {
             uint8_t a, b, c, d;
             return reader::getReaderInfo(fd, &a, &b, &c, &d);
         },
         "Get reader info error: B2\n"},
        {"ctrReaderBuzzer", "error 92 0C", [](int fd) { return reader::ctrReaderBuzzer(fd, 1); },
         "Control reader buzzer error: 0C\n"},
        {"ctrReaderRelay", "error 93 D4", [](int fd) { return reader::ctrReaderRelay(fd, 1); },
         "Control reader relay error: D4\n"},
        {"ctrReaderLight", "error 94 E5", [](int fd) { return reader::ctrReaderLight(fd, 1); },
         "Control reader light error: E5\n"},
        {"ctrReaderDevice", "error 97 05",
         [](int fd) { return reader::ctrReaderDevice(fd, 2, 0, 1); },
         "Control reader device error: 05\n"},
        {"ctrReaderDevLight", "error 97 F6",
         [](int fd) { return reader::ctrReaderDevLight(fd, 1); },
         "Control reader device error: F6\n"},
        {"ctrReaderDevBuzzer", "error 97 07",
         [](int fd) { return reader::ctrReaderDevBuzzer(fd, 1); },
         "Control reader device error: 07\n"},
        {"ctrReaderDevRelay", "error 97 18",
         [](int fd) { return reader::ctrReaderDevRelay(fd, 1); },
         "Control reader device error: 18\n"},
        {"malformed reply", "garble end", [](int fd) { return reader::ctrReaderLight(fd, 1); },
         "Control reader light error: 00\n"},
        {"stray byte", "stray", [](int fd) { return reader::ctrReaderDevice(fd, 1, 1, 1); },
         "Control reader device error: 00\n"},
        {"no reply", "silent", [](int fd) { return reader::setReaderInfo(fd, 3, 3, 1, 0); },
         "recv data timeout\nSet reader info error: 00\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        reader.command(c.scenario);
        const Printed r = run(reader, c.command);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.stdoutText, c.stdoutText);
    }
}

// The UID starts at data byte 3 and is printed from its last byte to its first: 00 00 00 1A 2B 3C
// 4D gives 4D3C2B1A. Seven data bytes make a 4-byte UID; from ten on, bytes 3 to 9 make a 7-byte
// one. Eight or nine fit neither and are refused, not cut down to four bytes.
TEST(ReaderCommands, CardNumberFromTheReplyData)
{
    struct Case {
        const char *name;
        const char *scenario;
        int result;
        const char *cardNumber;  // nullptr: the buffer stays as it was
    };
    const Case cases[] = {
        {"7 data bytes: 4-byte UID", "card 4D3C2B1A", 0, "4D3C2B1A\n"},
        {"8 data bytes", "data 95 0000001A2B3C4D5E", -1, nullptr},
        {"9 data bytes", "data 95 0000001A2B3C4D5E6F", -1, nullptr},
        {"10 data bytes: 7-byte UID", "card 706F5E4D3C2B1A", 0, "706F5E4D3C2B1A\n"},
        {"11 data bytes: the last is ignored", "data 95 0000001A2B3C4D5E6F7081", 0,
         "706F5E4D3C2B1A\n"},
        {"bytes 0 to 2 are not part of the UID", "data 95 ABCDEF01020304", 0, "04030201\n"},
        {"6 data bytes", "data 95 0000001A2B3C", -1, nullptr},
        {"no card", "nocard", -1, nullptr},
        {"error reply", "error 95 05", -1, nullptr},
        {"malformed reply", "garble checksum", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        reader.command(c.scenario);
        char number[reader::kCardNumberSize];
        // Filled with a marker, so that any byte written, a NUL included, can be seen.
        std::memset(number, 'Z', sizeof number);
        CapturedOutput captured(STDOUT_FILENO);
        EXPECT_EQ(reader::getReaderUid(reader.fd(), number), c.result);
        // Unlike the other commands, a failed poll prints no error line of its own, not even after
        // an error reply.
        EXPECT_EQ(captured.text(), "");
        if (c.cardNumber == nullptr) {
            // Built with an explicit length, so the comparison covers the whole buffer and does
            // not stop at a NUL.
            EXPECT_EQ(std::string(number, sizeof number), std::string(sizeof number, 'Z'));
        } else {
            // The longest text is 14 digits, which with the line feed and the NUL makes 16 bytes.
            EXPECT_STREQ(number, c.cardNumber);
            // Text, line feed and NUL: at most 16 bytes are written.
            EXPECT_EQ(std::string(number + 16, sizeof number - 16),
                      std::string(sizeof number - 16, 'Z'));
        }
    }
}

// The card flow tells a module that sent nothing from one that answered
// without a card: only a poll that got not one byte in time is silent, and
// it keeps its timeout line; bytes that make no valid reply are an answer.
TEST(ReaderCommands, PollTellsASilentModuleFromOneWithoutACard)
{
    struct Case {
        const char *name;
        const char *scenario;
        int result;
        const char *stdoutText;
    };
    // The two delays lie on either side of the poll's wait: a reply after 200 ms is still read,
    // one after 700 ms is not. No case puts a card on the reader, so a valid reply in time also
    // ends in -1, and what is tested is the difference between -1 and kReaderSilent.
    const Case cases[] = {
        {"no reply", "silent", reader::kReaderSilent, "recv data timeout\n"},
        {"a reply later than the wait", "late 700", reader::kReaderSilent, "recv data timeout\n"},
        {"a late reply within the wait", "late 200", -1, ""},
        {"no card", "nocard", -1, ""},
        {"malformed reply", "garble checksum", -1, ""},
        {"junk before the reply", "stray", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        reader.command(c.scenario);
        // The number itself is not looked at here; the buffer is there because getReaderUid needs
        // a place to write it.
        const Printed r = run(reader, [](int fd) {
            char number[reader::kCardNumberSize] = {};
            return reader::getReaderUid(fd, number);
        });
        EXPECT_EQ(r.result, c.result);
        // The timeout line belongs to the silent cases alone; an answer without a usable card
        // prints nothing.
        EXPECT_EQ(r.stdoutText, c.stdoutText);
    }
}

}  // namespace
