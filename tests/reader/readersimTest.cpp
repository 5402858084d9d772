// The module simulator as a tool of its own: its control language, the
// replies its scenarios give, its framing of what it receives, and the
// command-line contract of the readersim program that the device sandbox and
// the demo rely on.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "readerHarness.h"
#include "tempFiles.h"

// Checks the simulator at three levels: a Scenario called directly, a simulator on its own thread
// behind a pty, and the readersim program run as a child process. The direct tests feed control
// lines to apply and compare the reply that answer plans, byte for byte. The pty tests write raw
// bytes on the daemon's end and then read the event log, which the simulator fills from its own
// thread, so they wait before they compare. The program tests read the slave path from the first
// line of output, poll through it, and steer the child by script and FIFO.
extern char **environ;

namespace {

using readersim::Bytes;
using readersim::CommandOutcome;
using readersim::Scenario;
using readerTest::hex;
using readerTest::SimulatedReader;
using Clock = std::chrono::steady_clock;

// Complete request frames: AA, two address bytes, LEN, opcode with data, checksum, BB. LEN counts
// the opcode and its data, and the checksum is the XOR of everything between AA and itself, here
// 00^00^01^95 = 94. Change a byte and the checksum has to change too, or the simulator drops the
// frame unanswered.
const Bytes kPoll{0xAA, 0x00, 0x00, 0x01, 0x95, 0x94, 0xBB};
const Bytes kGetInfo{0xAA, 0x00, 0x00, 0x01, 0x91, 0x90, 0xBB};
const Bytes kBuzzer{0xAA, 0x00, 0x00, 0x01, 0x92, 0x93, 0xBB};
// LEN 07 is the opcode 90 plus six data bytes. EE and DD sit at data positions 3 and 4, which the
// module does not keep, so they must not turn up in a later 0x91 reply.
const Bytes kSetInfo{0xAA, 0x00, 0x00, 0x07, 0x90, 0x09, 0x08, 0x07, 0xEE, 0xDD, 0x06, 0xA4, 0xBB};
constexpr const char *kNoCard = "AA 00 00 02 01 01 02 BB";

// Each call uses up one turn of whatever counted scenario applies, so the order of calls in a test
// matters. Only the frame is compared; stray bytes, extra bytes and delays in the plan are ignored
// here.
std::string reply(Scenario &scenario, const Bytes &request)
{
    return hex(scenario.answer(request).frame);
}

bool allDigits(std::string_view text)
{
    // all_of is true for an empty range, so the empty text has to be refused separately.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "readersim: slave /dev/pts/N\n": returns the path, or "" for anything else.
std::string slavePathOf(const std::string &line)
{
    const std::string prefix = "readersim: slave /dev/pts/";
    // The length test asks for at least one character between the prefix and the line feed, which
    // also keeps the later substr lengths from wrapping below zero.
    if (line.size() <= prefix.size() + 1 || line.compare(0, prefix.size(), prefix) != 0 ||
        line.back() != '\n' ||
        !allDigits(std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - 1))) {
        return "";
    }
    // 17 is the length of "readersim: slave ", and 18 adds the line feed. For "readersim: slave
    // /dev/pts/3\n", 28 characters long, this takes 10 characters from offset 17: "/dev/pts/3".
    return line.substr(17, line.size() - 18);
}

// "HH:MM:SS.mmm " and then the rest of a log line.
bool startsWithTime(std::string_view line)
{
    // The length is tested first, so the fixed positions can be indexed. Only the shape is
    // checked, not the ranges: 99:99:99.999 would pass.
    if (line.size() < 13 || line[2] != ':' || line[5] != ':' || line[8] != '.' || line[12] != ' ') {
        return false;
    }
    return allDigits(line.substr(0, 2)) && allDigits(line.substr(3, 2)) &&
           allDigits(line.substr(6, 2)) && allDigits(line.substr(9, 3));
}

// "rx AA 00 ..." or "tx ...": upper-case hex pairs separated by one space.
bool isFrameText(std::string_view text)
{
    if (text.size() < 5 || (text.substr(0, 3) != "rx " && text.substr(0, 3) != "tx ")) {
        return false;
    }
    text.remove_prefix(3);
    // n pairs with single spaces between them take 3n - 1 characters, so "AA 00" has 5 and 5 + 1
    // divides by 3. A trailing space or half a pair fails here.
    if ((text.size() + 1) % 3 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        // Counting from 0, every third character (2, 5, 8, ...) must be a space and the others hex
        // digits.
        if (i % 3 == 2 ? c != ' ' : !hexDigit) {
            return false;
        }
    }
    return true;
}

bool checksumHolds(const Bytes &frame)
{
    // The XOR runs from the byte after AA up to the one before the checksum: in a 7-byte frame
    // that is 4 bytes, indexes 1 to 4. Seven bytes is a frame with LEN 1; the size test comes
    // first because the unsigned subtractions would wrap on a very short frame.
    return frame.size() >= 7 &&
           frame[frame.size() - 2] == readersim::xorOf(frame.data() + 1, frame.size() - 3);
}

TEST(ReadersimControl, AcceptsItsCommandsAndRejectsMalformedOnes)
{
    struct Case {
        const char *line;
        CommandOutcome::Kind kind;
    };
    // The pairs mark the limits of the syntax: a card number has 4 or 7 bytes in either case, so 3
    // or 5 bytes fail; a byte value may not exceed FF, so 197 and 100 fail; hex data needs an even
    // number of digits, with "-" accepted in its place; and surplus words are refused. Blank and
    // comment lines count as applied, so scripts may contain them.
    const Case cases[] = {
        {"card 4D3C2B1A", CommandOutcome::Applied},
        {"card 706f5e4d3c2b1a 3", CommandOutcome::Applied},
        {"card 4D3C2B", CommandOutcome::Rejected},
        {"card 4D3C2B1A5E", CommandOutcome::Rejected},
        {"card 4D3C2B1G", CommandOutcome::Rejected},
        {"card 4D3C2B1A -1", CommandOutcome::Rejected},
        {"card 4D3C2B1A 2 3", CommandOutcome::Rejected},
        {"card", CommandOutcome::Rejected},
        {"nocard", CommandOutcome::Applied},
        {"error 97 05", CommandOutcome::Applied},
        {"error 0x97 0x05 4", CommandOutcome::Applied},
        {"error 97", CommandOutcome::Rejected},
        {"error 197 05", CommandOutcome::Rejected},
        {"data 95 -", CommandOutcome::Applied},
        {"data 95 0001F", CommandOutcome::Rejected},
        {"raw AA0000010001BB 2", CommandOutcome::Applied},
        {"raw", CommandOutcome::Rejected},
        {"silent", CommandOutcome::Applied},
        {"silent 0", CommandOutcome::Applied},
        {"stray 2", CommandOutcome::Applied},
        {"split 30 2", CommandOutcome::Applied},
        {"split", CommandOutcome::Rejected},
        {"late 700", CommandOutcome::Applied},
        {"late soon", CommandOutcome::Rejected},
        {"garble checksum", CommandOutcome::Applied},
        {"garble len251 3", CommandOutcome::Applied},
        {"garble louder", CommandOutcome::Rejected},
        {"params 05 0A 03 00", CommandOutcome::Applied},
        {"params 05 0A 03", CommandOutcome::Rejected},
        {"params 05 0A 03 100", CommandOutcome::Rejected},
        {"reset", CommandOutcome::Applied},
        {"sleep 50", CommandOutcome::Sleep},
        {"quit", CommandOutcome::Quit},
        {"hangup", CommandOutcome::Hangup},
        {"hangup now", CommandOutcome::Rejected},
        {"", CommandOutcome::Applied},
        {"   # a comment", CommandOutcome::Applied},
        {"present 4D3C2B1A", CommandOutcome::Rejected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh scenario per line keeps the outcome of one command from depending on those
        // before it.
        Scenario scenario;
        EXPECT_EQ(scenario.apply(c.line).kind, c.kind);
    }
}

TEST(ReadersimScenario, DefaultRepliesPerOpcode)
{
    // One scenario serves the whole test on purpose: the second 0x91 reply has to show what the
    // 0x90 request stored.
    Scenario scenario;
    EXPECT_EQ(reply(scenario, kPoll), kNoCard);
    EXPECT_EQ(reply(scenario, kBuzzer), "AA 00 00 01 00 01 BB");
    EXPECT_EQ(reply(scenario, kGetInfo), "AA 00 00 07 00 00 00 00 00 01 00 06 BB");
    // 0x90 keeps data bytes 0, 1, 2 and 5; 0x91 reports them with 00 01.
    EXPECT_EQ(reply(scenario, kSetInfo), "AA 00 00 01 00 01 BB");
    // The request's data was 09 08 07 EE DD 06. The reply carries status 00, then 09 08 07, the
    // fixed 00 01, and 06 last, which makes LEN 07 and checksum 06.
    EXPECT_EQ(reply(scenario, kGetInfo), "AA 00 00 07 00 09 08 07 00 01 06 06 BB");
    const Bytes unknown{0xAA, 0x00, 0x00, 0x01, 0x42, 0x43, 0xBB};
    EXPECT_EQ(reply(scenario, unknown), "AA 00 00 01 00 01 BB");
}

TEST(ReadersimScenario, CountedScenariosFallBackAfterwards)
{
    Scenario scenario;
    // The first card is good for two polls and the second, given without a count, for one. The
    // four polls below therefore see first, first, second, none.
    scenario.apply("card 4D3C2B1A 2");
    scenario.apply("card 706F5E4D3C2B1A");
    scenario.apply("error 92 05 1");
    EXPECT_EQ(reply(scenario, kBuzzer), "AA 00 00 02 01 05 06 BB");
    EXPECT_EQ(reply(scenario, kBuzzer), "AA 00 00 01 00 01 BB");
    // Cards queue up, each for its own count; an error on another opcode
    // does not use them up.
    EXPECT_EQ(reply(scenario, kPoll), "AA 00 00 08 00 00 00 00 1A 2B 3C 4D 48 BB");
    EXPECT_EQ(reply(scenario, kPoll), "AA 00 00 08 00 00 00 00 1A 2B 3C 4D 48 BB");
    EXPECT_EQ(reply(scenario, kPoll), "AA 00 00 0B 00 00 00 00 1A 2B 3C 4D 5E 6F 70 0A BB");
    EXPECT_EQ(reply(scenario, kPoll), kNoCard);

    // A count of 0 lasts until reset; silence takes precedence over a card.
    scenario.apply("card 4D3C2B1A 0");
    scenario.apply("silent 0");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(scenario.answer(kPoll).frame.empty());
    }
    scenario.apply("reset");
    EXPECT_EQ(reply(scenario, kPoll), kNoCard);

    // nocard must also end a card whose count of 0 would otherwise keep it in place.
    scenario.apply("card 4D3C2B1A 0");
    scenario.apply("nocard");
    EXPECT_EQ(reply(scenario, kPoll), kNoCard);
}

TEST(ReadersimScenario, DeliveryScenariosShapeTheReply)
{
    Scenario scenario;
    scenario.apply("stray");
    scenario.apply("late 700");
    scenario.apply("split 30");
    // The three delivery settings combine on a single reply and leave the frame itself unchanged.
    // Without a count each lasts for one reply, so the second plan is back to its defaults, where
    // splitMs is -1 and not 0.
    readersim::Plan plan = scenario.answer(kBuzzer);
    EXPECT_EQ(hex(plan.stray), "FF");
    EXPECT_EQ(hex(plan.frame), "AA 00 00 01 00 01 BB");
    EXPECT_EQ(plan.lateMs, 700);
    EXPECT_EQ(plan.splitMs, 30);
    plan = scenario.answer(kBuzzer);
    EXPECT_TRUE(plan.stray.empty());
    EXPECT_EQ(plan.lateMs, 0);
    EXPECT_EQ(plan.splitMs, -1);
}

TEST(ReadersimScenario, GarbleKinds)
{
    struct Case {
        const char *kind;
        std::function<void(const readersim::Plan &)> check;
    };
    // Each kind spoils the no-card reply in one way. "checksum" inverts all the bits, 02 to FD,
    // while "header" changes the address bytes and recomputes the checksum, 02^12^34^01^01 = 24,
    // so that only the address is wrong.
    const Case cases[] = {
        {"checksum",
         [](const readersim::Plan &p) { EXPECT_EQ(hex(p.frame), "AA 00 00 02 01 01 FD BB"); }},
        {"end",
         [](const readersim::Plan &p) { EXPECT_EQ(hex(p.frame), "AA 00 00 02 01 01 02 BA"); }},
        {"len0", [](const readersim::Plan &p) { EXPECT_EQ(hex(p.frame), "AA 00 00 00 00 BB"); }},
        {"len251",
         [](const readersim::Plan &p) {
             // A frame is LEN plus 6 bytes, so 251 gives 257, one more than the 256 of the longest
             // reply used in the paced test below. The size is asserted because the lines after it
             // index into the frame.
             ASSERT_EQ(p.frame.size(), 257u);
             EXPECT_EQ(p.frame[3], 251);
             EXPECT_EQ(p.frame[4], 0x01);  // the STATUS it would have had
             EXPECT_EQ(p.frame[5], 0x01);
             EXPECT_TRUE(checksumHolds(p.frame));
             EXPECT_EQ(p.frame.back(), 0xBB);
         }},
        {"header",
         [](const readersim::Plan &p) {
             EXPECT_EQ(hex(p.frame), "AA 12 34 02 01 01 24 BB");
             EXPECT_TRUE(checksumHolds(p.frame));
         }},
        {"extra",
         [](const readersim::Plan &p) {
             EXPECT_EQ(hex(p.frame), kNoCard);
             EXPECT_EQ(hex(p.extra), "CC DD EE");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Scenario scenario;
        ASSERT_EQ(scenario.apply(std::string("garble ") + c.kind).kind, CommandOutcome::Applied);
        c.check(scenario.answer(kPoll));
        EXPECT_EQ(reply(scenario, kPoll), kNoCard);  // once only
    }
}

// Framing on the simulator's side, over a pty: requests are cut by their own
// LEN; junk, bad frames and stale partial frames are dropped up to the next
// start byte and logged as received.
TEST(ReadersimFraming, ResynchronisesOnTheNextStartByte)
{
    struct Case {
        const char *name;
        Bytes written;
        std::vector<std::string> received;  // as logged, in order
        int replies;
    };
    // A dropped piece is logged as an entry of its own but gets no reply, hence two entries and
    // one reply in the middle cases. The last frame announces LEN 5, which would make 11 bytes,
    // and stops after 5; it is logged once the simulator gives up waiting for the rest.
    const Case cases[] = {
        {"two requests in one write",
         {0xAA, 0x00, 0x00, 0x01, 0x92, 0x93, 0xBB, 0xAA, 0x00, 0x00, 0x01, 0x93, 0x92, 0xBB},
         {"AA 00 00 01 92 93 BB", "AA 00 00 01 93 92 BB"},
         2},
        {"junk before a request",
         {0x13, 0x0D, 0x0A, 0xAA, 0x00, 0x00, 0x01, 0x95, 0x94, 0xBB},
         {"13 0D 0A", "AA 00 00 01 95 94 BB"},
         1},
        {"bad checksum, then a request",
         {0xAA, 0x00, 0x00, 0x01, 0x95, 0x00, 0xBB, 0xAA, 0x00, 0x00, 0x01, 0x95, 0x94, 0xBB},
         {"AA 00 00 01 95 00 BB", "AA 00 00 01 95 94 BB"},
         1},
        {"stale partial frame", {0xAA, 0x00, 0x00, 0x05, 0x97}, {"AA 00 00 05 97"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case starts with an empty event log, so entries and replies can
        // be counted from zero.
        SimulatedReader reader;
        ASSERT_EQ(write(reader.fd(), c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        ASSERT_TRUE(reader.waitReceived(c.received.size()));
        EXPECT_EQ(reader.received(), c.received);
        // Give a reply that should not come the time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int tx = 0;
        for (const readersim::Event &event : reader.sim().events()) {
            tx += event.kind == readersim::Event::Kind::Tx;
        }
        EXPECT_EQ(tx, c.replies);
    }
}

TEST(ReadersimFraming, PacedReplyComesWholeAtTheLinePace)
{
    SimulatedReader reader(/*pace=*/true);
    std::string digits;
    // 249 data bytes and the status make LEN 250, and with the 6 framing bytes a reply of 256. The
    // values run from 00 to F8, so two digits and the terminator fit in pair.
    for (int i = 0; i < 249; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02X", i);
        digits += pair;
    }
    reader.command("data 92 " + digits);
    const auto start = Clock::now();
    ASSERT_EQ(write(reader.fd(), kBuzzer.data(), kBuzzer.size()),
              static_cast<ssize_t>(kBuzzer.size()));
    // A generous gap, so that a busy machine cannot cut the reply short.
    std::array<uint8_t, 256> in{};
    ASSERT_EQ(reader::treadn(reader.fd(), in.data(), 256, 1000), 256);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(in[3], 250);
    EXPECT_EQ(in[255], 0xBB);
    // 253 bytes are the two address bytes, LEN and the 250 it counts, at indexes 1 to 253.
    EXPECT_EQ(in[254], readersim::xorOf(in.data() + 1, 253));
    // 256 bytes of ten bit times each at 9600 baud take 267 ms at least.
    EXPECT_GE(elapsed, std::chrono::milliseconds(260));
}

// `hangup` closes the line as an unplugged adapter would: the daemon's end
// sees the hang-up, while control lines are still taken.
TEST(ReadersimFraming, HangupClosesTheLineForGood)
{
    SimulatedReader reader;
    ASSERT_EQ(reader::serialLineLost(reader.fd()), nullptr);
    reader.command("hangup");
    // The simulator works on its own thread, so the test waits for the closing note before it
    // looks at the daemon's end. The note has to be the latest event, and the empty check protects
    // back().
    EXPECT_TRUE(reader.sim().waitFor(
        [](const std::vector<readersim::Event> &events) {
            return !events.empty() && events.back().text == "line closed: the module is gone";
        },
        std::chrono::seconds(2)));
    EXPECT_STREQ(reader::serialLineLost(reader.fd()), "hung up");
    reader.command("nocard");
}

// The readersim program ---------------------------------------------------------

class ReadersimProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override
    {
        // Tests may leave the program running. waitExit sets pid_ to -1 once it has collected the
        // child, so no signal goes to a process number that is no longer ours.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) {
            close(stdout_);
        }
    }

    // Starts the program with `args`; stdout is a pipe we read.
    void start(std::vector<std::string> args)
    {
        // May be called again within a test, but only after waitExit has collected the previous
        // program: pid_ is overwritten, and TearDown ends just the last one.
        std::vector<std::string> argv;
        // The cross-build's emulator command, its words separated by spaces
        // (e.g. "qemu-arm-static -cpu cortex-a9"); empty in a native build.
        std::istringstream emulator(READERSIM_EMULATOR);
        for (std::string word; emulator >> word;) {
            argv.push_back(word);
        }
        argv.push_back(READERSIM_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers are taken only once argv is complete, since a later push_back could move
        // the strings and leave them dangling.
        std::vector<char *> cargv;
        for (std::string &a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);

        if (stdout_ >= 0) {
            close(stdout_);
        }
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries out these actions in the order they were added: stdout must be
        // duplicated from the pipe before the original descriptors are closed.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        ASSERT_EQ(posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With our copy of the write end closed, the read end reports end of file once the program
        // is gone; readLines depends on that.
        close(out[1]);
        stdout_ = out[0];
    }

    // Reads stdout until `lines` complete lines came or 5 s passed.
    std::string readLines(int lines)
    {
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (std::count(text.begin(), text.end(), '\n') < lines && Clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[512];
                // A read can bring more than the lines asked for. The surplus is returned as well
                // and not kept for the next call, so a caller should ask before further output is
                // provoked.
                const ssize_t n = read(stdout_, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                text.append(buf, static_cast<size_t>(n));
            }
        }
        return text;
    }

    // Waits (at most 5 s) for the program to end; returns its exit status.
    int waitExit()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (Clock::now() < deadline) {
            // WNOHANG keeps the wait bounded by the deadline. A normal end gives the exit status
            // and death by a signal gives -1; -2 below means still running, and pid_ then stays
            // set for TearDown.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -2;
    }

    static void writeFifo(const std::string &path, const std::string &text)
    {
        // Opening a FIFO for writing blocks until some process has it open for reading, so this
        // line also waits for the program to be listening.
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // One exchange as the daemon does it, on the slave path.
    static std::string poll95(const std::string &slave)
    {
        const int fd = reader::open_port(slave.c_str());
        if (fd < 0 || reader::set_port(fd, 9600, 8, 1, 'N') != 0) {
            return "cannot open " + slave;
        }
        char number[reader::kCardNumberSize] = {};
        const int result = reader::getReaderUid(fd, number);
        close(fd);
        // A card number comes back with its line feed, which is why callers compare with
        // "11223344\n". Any failed exchange reads as "no card", not just an empty field.
        return result == 0 ? number : "no card";
    }

    testSupport::TempDir dir_{"readersim-test-"};
    pid_t pid_ = -1;
    int stdout_ = -1;
};

TEST_F(ReadersimProgram, ServesAPtyDrivenByFifoAndScript)
{
    const std::string fifo = dir_.file("control");
    const std::string log = dir_.file("log");
    const std::string script = dir_.file("script");
    // The temporary stream is destroyed at the end of the statement, so the script is written and
    // closed before the program starts.
    std::ofstream(script) << "# first card\ncard 11223344\n";
    start({"--log", log, "--control", fifo, "--script", script});

    const std::string first = readLines(1);
    const std::string slave = slavePathOf(first);
    ASSERT_NE(slave, "") << first;

    EXPECT_EQ(poll95(slave), "11223344\n");
    EXPECT_EQ(poll95(slave), "no card");
    // Writers take turns on the FIFO.
    writeFifo(fifo, "card 4D3C2B1A\n");
    EXPECT_EQ(poll95(slave), "4D3C2B1A\n");
    writeFifo(fifo, "card 706F5E4D3C2B1A\n");
    EXPECT_EQ(poll95(slave), "706F5E4D3C2B1A\n");
    writeFifo(fifo, "quit\n");
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(readLines(1), "");  // the log went to the file

    // Every log line is a timed frame or a timed note.
    std::istringstream lines(testSupport::readFile(log));
    std::vector<std::string> frames;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(startsWithTime(line)) << line;
        // 13 is the length of the time stamp and its space; the assertion above guarantees that
        // the line is at least that long.
        const std::string rest = line.substr(13);
        EXPECT_TRUE(isFrameText(rest) || rest.compare(0, 2, "# ") == 0) << line;
        if (isFrameText(rest)) {
            frames.push_back(rest);
        }
    }
    // Four polls give four pairs, request before reply. Comparing the whole list also shows that
    // nothing else was received or sent.
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "rx AA 00 00 01 95 94 BB", "tx AA 00 00 08 00 00 00 00 44 33 22 11 4C BB",
                          "rx AA 00 00 01 95 94 BB", "tx AA 00 00 02 01 01 02 BB",
                          "rx AA 00 00 01 95 94 BB", "tx AA 00 00 08 00 00 00 00 1A 2B 3C 4D 48 BB",
                          "rx AA 00 00 01 95 94 BB",
                          "tx AA 00 00 0B 00 00 00 00 1A 2B 3C 4D 5E 6F 70 0A BB"}));
}

TEST_F(ReadersimProgram, LogsToStdoutByDefault)
{
    start({});
    const std::string first = readLines(1);
    const std::string slave = slavePathOf(first);
    ASSERT_NE(slave, "") << first;
    EXPECT_EQ(poll95(slave), "no card");
    const std::string log = readLines(2);
    // The leading space and the line feed tie the match to a whole entry behind its time stamp.
    EXPECT_NE(log.find(" rx AA 00 00 01 95 94 BB\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" tx AA 00 00 02 01 01 02 BB\n"), std::string::npos) << log;
}

TEST_F(ReadersimProgram, ServesAGivenTty)
{
    // The program takes the slave end; we speak as the daemon on the master.
    readersim::Line line;
    std::string error;
    ASSERT_EQ(readersim::openPtyLine(line, error), 0) << error;
    start({"--tty", line.slavePath});
    // Reading the announcement first holds the request back until the program has reported its
    // line.
    EXPECT_EQ(readLines(1), "readersim: slave " + line.slavePath + "\n");
    std::array<uint8_t, 256> out{};
    int outLen = 0;
    EXPECT_EQ(reader::optFunction(line.fd.get(), 0x91, nullptr, 0, out.data(), &outLen, 2000), 0);
    // optFunction hands over the data without the status: the reply has LEN 07, and six bytes
    // remain.
    EXPECT_EQ(hex(out.data(), outLen), "00 00 00 00 01 00");
}

TEST_F(ReadersimProgram, HelpAndUsage)
{
    start({"--help"});
    // More lines than the help has, so reading goes on until the program ends and closes its
    // stdout.
    const std::string help = readLines(1000);
    EXPECT_EQ(waitExit(), 0);
    for (const char *word :
         {"--tty", "--pace", "--log", "--control", "--script", "card HEX", "nocard",
          "error OPCODE CODE", "silent", "stray", "split MS", "late MS", "garble KIND",
          "params R L B S", "quit", "hangup", "readersim: slave /dev/pts/N"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    start({"--bogus"});
    EXPECT_EQ(waitExit(), 2);
}

}  // namespace
