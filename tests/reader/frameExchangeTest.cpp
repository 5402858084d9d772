// The frame exchange against the simulated module over a real pty: request
// and reply bytes of the worked examples, reply validation, timing effects
// (a split reply, a late reply, silence) and error STATUS.
#include <array>
#include <chrono>

#include "readerHarness.h"

namespace {

using readerTest::CapturedOutput;
using readerTest::hex;
using readerTest::SimulatedReader;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 500;

// What one exchange handed back; out and outLen start as a marker so that
// "untouched" is visible.
struct Outcome {
    int result = 99;
    int outLen = -7;
    std::array<uint8_t, 256> out{};
    std::string stdoutText;

    std::string data() const { return hex(out.data(), outLen); }
};

Outcome exchange(SimulatedReader &reader, uint8_t cmd, const readersim::Bytes &data = {})
{
    Outcome o;
    o.out.fill(0x5A);
    CapturedOutput captured(STDOUT_FILENO);
    o.result =
        reader::optFunction(reader.fd(), cmd, data.empty() ? nullptr : data.data(),
                            static_cast<int>(data.size()), o.out.data(), &o.outLen, kTimeoutMs);
    o.stdoutText = captured.text();
    return o;
}

bool untouched(const Outcome &o)
{
    for (const uint8_t byte : o.out) {
        if (byte != 0x5A) {
            return false;
        }
    }
    return o.outLen == -7;
}

TEST(MakeCrc, FoldsBytesWithXorAndGivesZeroForAnEmptyRange)
{
    const uint8_t request[] = {0x00, 0x00, 0x07, 0x90, 0x03, 0x03, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(reader::makecrc(request, 10), 0x97);
    EXPECT_EQ(reader::makecrc(request, 0), 0x00);
    EXPECT_EQ(reader::makecrc(request, -3), 0x00);
    const uint8_t high[] = {0xF0, 0x0F, 0xFF};
    EXPECT_EQ(reader::makecrc(high, 3), 0x00);
}

// The worked examples, byte for byte in both directions: what the module
// received for each request, and what optFunction made of each reply.
TEST(FrameExchange, WorkedExamplesByteForByte)
{
    struct Case {
        const char *name;
        const char *scenario;  // nullptr: the module's default reply
        uint8_t cmd;
        readersim::Bytes data;
        const char *request;
        int result;
        const char *replyData;
    };
    const Case cases[] = {
        {"poll with a card",
         "card 4D3C2B1A",
         0x95,
         {},
         "AA 00 00 01 95 94 BB",
         0,
         "00 00 00 1A 2B 3C 4D"},
        {"device control",
         nullptr,
         0x97,
         {0x02, 0x00, 0x01},
         "AA 00 00 04 97 02 00 01 90 BB",
         0,
         ""},
        {"set reader info",
         nullptr,
         0x90,
         {0x03, 0x03, 0x01, 0x00, 0x01, 0x00},
         "AA 00 00 07 90 03 03 01 00 01 00 97 BB",
         0,
         ""},
        {"error code 05", "error 92 05", 0x92, {}, "AA 00 00 01 92 93 BB", -2, "05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        if (c.scenario != nullptr) {
            reader.command(c.scenario);
        }
        const Outcome o = exchange(reader, c.cmd, c.data);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.data(), c.replyData);
        EXPECT_EQ(o.stdoutText, "");
        ASSERT_TRUE(reader.waitReceived(1));
        EXPECT_EQ(reader.received(), std::vector<std::string>{c.request});
    }
}

TEST(FrameExchange, ModuleRepliesAreTheWorkedExampleFrames)
{
    // The simulator's side of the same table, so that the two sides cannot
    // agree on a wrong frame.
    SimulatedReader reader;
    reader.command("card 4D3C2B1A");
    exchange(reader, 0x95);
    exchange(reader, 0x92);
    reader.command("error 92 05");
    exchange(reader, 0x92);
    std::vector<std::string> sent;
    for (const readersim::Event &event : reader.sim().events()) {
        if (event.kind == readersim::Event::Kind::Tx) {
            sent.push_back(hex(event.bytes));
        }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"AA 00 00 08 00 00 00 00 1A 2B 3C 4D 48 BB",
                                              "AA 00 00 01 00 01 BB", "AA 00 00 02 01 05 06 BB"}));
}

// Reply validation: each reply shape against the outcome of one exchange.
TEST(FrameExchange, ReplyValidation)
{
    struct Case {
        const char *name;
        const char *scenario;
        int result;
        const char *replyData;  // for 0 and -2
    };
    const Case cases[] = {
        {"stray byte before a valid frame", "stray", -1, nullptr},
        {"LEN 0", "garble len0", -1, nullptr},
        // A complete 257-byte frame with a matching checksum: only the LEN
        // limit keeps the check inside the 256-byte buffer.
        {"LEN 251", "garble len251", -1, nullptr},
        {"bad checksum", "garble checksum", -1, nullptr},
        {"bad end byte", "garble end", -1, nullptr},
        {"non-zero header bytes under the checksum", "garble header", 0, "00 00 00 1A 2B 3C 4D"},
        {"extra bytes after the end byte", "garble extra", 0, "00 00 00 1A 2B 3C 4D"},
        {"STATUS 0 and LEN 1", "raw AA0000010001BB", 0, ""},
        // With LEN 1 the byte after STATUS is the checksum, taken as the code.
        {"error STATUS with LEN 1", "raw AA0000010100BB", -2, "00"},
        {"error STATUS 7F with three data bytes", "raw AA0000047F09090972BB", -2, "09"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedReader reader;
        reader.command("card 4D3C2B1A");
        reader.command(c.scenario);
        const Outcome o = exchange(reader, 0x95);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.stdoutText, "");
        if (c.result == -1) {
            EXPECT_TRUE(untouched(o));
        } else if (c.replyData != nullptr) {
            EXPECT_EQ(o.data(), c.replyData);
        }
    }
}

TEST(FrameExchange, LongestReplyHandsBack249DataBytes)
{
    SimulatedReader reader;
    readersim::Bytes data(249);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    std::string digits = hex(data);
    std::erase(digits, ' ');
    reader.command("data 95 " + digits);
    const Outcome o = exchange(reader, 0x95);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.outLen, 249);
    EXPECT_EQ(o.data(), hex(data));
    EXPECT_EQ(o.out[249], 0x5A);  // nothing written past the data
}

TEST(FrameExchange, ReplySplitByAPauseFailsAndSpoilsTheNextExchange)
{
    SimulatedReader reader;
    reader.command("card 4D3C2B1A");
    // Far above the 20 ms gap, so that even a busy machine reads the halves
    // apart.
    reader.command("split 300");
    const Outcome first = exchange(reader, 0x95);
    EXPECT_EQ(first.result, -1);
    EXPECT_TRUE(untouched(first));
    // The remainder of the split reply comes ahead of the module's valid
    // reply to this request and is read in its place.
    const Outcome second = exchange(reader, 0x92);
    EXPECT_EQ(second.result, -1);
    EXPECT_EQ(second.stdoutText, "");
}

TEST(FrameExchange, LateReplyIsReadByTheNextExchange)
{
    SimulatedReader reader;
    reader.command("params 05 0A 03 00");
    reader.command("card 4D3C2B1A");
    reader.command("late 750");
    const Outcome first = exchange(reader, 0x95);
    EXPECT_EQ(first.result, -1);
    EXPECT_EQ(first.stdoutText, "recv data timeout\n");
    // The card reply arrives inside this 0x91 exchange and is taken for its
    // answer: nothing ties a reply to its request.
    const Outcome second = exchange(reader, 0x91);
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.data(), "00 00 00 1A 2B 3C 4D");
}

TEST(FrameExchange, NoReplyTimesOutAfterTheGivenWait)
{
    SimulatedReader reader;
    reader.command("silent");
    CapturedOutput err(STDERR_FILENO);
    const auto start = Clock::now();
    const Outcome o = exchange(reader, 0x95);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(untouched(o));
    EXPECT_EQ(o.stdoutText, "recv data timeout\n");
    EXPECT_EQ(err.text(), "");
    EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(FrameExchange, RequestsThatDoNotFitAreRefusedUnsent)
{
    SimulatedReader reader;
    std::array<uint8_t, 256> out{};
    int outLen = -7;
    const std::array<uint8_t, 250> data{};
    EXPECT_EQ(
        reader::optFunction(reader.fd(), 0x97, data.data(), 250, out.data(), &outLen, kTimeoutMs),
        -1);
    EXPECT_EQ(
        reader::optFunction(reader.fd(), 0x97, data.data(), -1, out.data(), &outLen, kTimeoutMs),
        -1);
    EXPECT_EQ(reader::optFunction(reader.fd(), 0x97, nullptr, 3, out.data(), &outLen, kTimeoutMs),
              -1);
    EXPECT_EQ(outLen, -7);
    // The longest request still goes out whole.
    EXPECT_EQ(
        reader::optFunction(reader.fd(), 0x97, data.data(), 249, out.data(), &outLen, kTimeoutMs),
        0);
    ASSERT_TRUE(reader.waitReceived(1));
    const std::vector<readersim::Bytes> received = reader.sim().received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), 256u);
    EXPECT_EQ(received[0][3], 250);
}

TEST(FrameExchange, FailedWaitIsReportedThroughPerror)
{
    std::array<uint8_t, 256> out{};
    int outLen = -7;
    CapturedOutput err(STDERR_FILENO);
    CapturedOutput out1(STDOUT_FILENO);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);  // a descriptor that is no longer open
    EXPECT_EQ(reader::optFunction(fds[0], 0x95, nullptr, 0, out.data(), &outLen, kTimeoutMs), -1);
    EXPECT_EQ(out1.text(), "");
    EXPECT_EQ(err.text(), std::string("select error\n: ") + strerror(EBADF) + "\n");
    EXPECT_EQ(outLen, -7);
}

}  // namespace
