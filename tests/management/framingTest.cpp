// Request framing of the command server: a request is one burst, ending at a
// pause of 200 ms, at 1024 bytes, or when the peer closes. Exercised over a
// real loopback TCP connection.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

struct Piece {
    std::string bytes;
    int pauseBeforeMs;  // before this piece is sent
};

struct FramingCase {
    const char *name;
    std::vector<Piece> pieces;
    bool closeAfter;
    // What successive trecvn calls give: the texts, then the final result.
    std::vector<std::string> requests;
    int finalResult;
};

// Test output names the case, not its bytes.
void PrintTo(const FramingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, SplitsTheStreamIntoRequests)
{
    const FramingCase &c = GetParam();
    TcpPair pair = makeTcpPair();
    std::thread writer([&] {
        for (const Piece &piece : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseBeforeMs));
            sendAll(pair.client.get(), piece.bytes);
        }
        if (c.closeAfter)
            pair.client.reset();
    });

    std::vector<std::string> requests;
    int result = 0;
    for (;;) {
        std::array<char, management::kRequestMax + 1> buffer{};
        result = management::trecvn(pair.server.get(), buffer.data(), management::kRequestMax,
                                    management::kBurstPauseMs);
        if (result <= 0 || requests.size() == c.requests.size())
            break;
        requests.emplace_back(buffer.data(), static_cast<size_t>(result));
    }
    writer.join();
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(result, c.finalResult);
}

const std::string k1500(1500, 'x');
const std::string k1024(1024, 'y');

INSTANTIATE_TEST_SUITE_P(
    Bursts, Framing,
    ::testing::Values(
        // Pieces 20 ms apart are one request; the close ends the next read.
        FramingCase{
            "TwoWritesWithinThePauseAreOne", {{"{\"a\":", 0}, {"1}", 20}}, true, {"{\"a\":1}"}, 0},
        FramingCase{"APauseSplits", {{"first", 0}, {"second", 600}}, true, {"first", "second"}, 0},
        FramingCase{"BurstOf1500IsSplitAt1024",
                    {{k1500, 0}},
                    true,
                    {k1500.substr(0, 1024), k1500.substr(1024)},
                    0},
        FramingCase{"Exactly1024IsWhole", {{k1024, 0}}, true, {k1024}, 0},
        FramingCase{"DataThenCloseIsARequest", {{"abc", 0}}, true, {"abc"}, 0},
        FramingCase{"CloseWithoutDataGivesZero", {}, true, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Framing, BytesBeyond1024WaitForTheNextRead)
{
    // The rest of an over-long burst is not lost while the first request is
    // handled: it is still there when the next read comes, much later.
    TcpPair pair = makeTcpPair();
    sendAll(pair.client.get(), k1500);
    std::array<char, management::kRequestMax + 1> buffer{};
    ASSERT_EQ(management::trecvn(pair.server.get(), buffer.data(), management::kRequestMax, 200),
              1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    buffer.fill('\0');
    EXPECT_EQ(management::trecvn(pair.server.get(), buffer.data(), management::kRequestMax, 200),
              476);
}

TEST(Framing, TrecvTimesOutWithZeroAndReadsWhatCame)
{
    TcpPair pair = makeTcpPair();
    std::array<char, 16> buffer{};
    EXPECT_EQ(management::trecv(pair.server.get(), buffer.data(), buffer.size(), 50), 0);
    sendAll(pair.client.get(), "hello");
    EXPECT_EQ(management::trecv(pair.server.get(), buffer.data(), buffer.size(), 2000), 5);
    EXPECT_STREQ(buffer.data(), "hello");
    pair.client.reset();
    EXPECT_EQ(management::trecv(pair.server.get(), buffer.data(), buffer.size(), 2000), 0);
}

TEST(Framing, AFailedWaitIsReportedAndGivesMinusOne)
{
    DeviceFiles scratch;
    std::array<char, 16> buffer{};
    int result = 0;
    const std::string printed = captureOutput(
        2, [&] { result = management::trecvn(-1, buffer.data(), buffer.size(), 200); },
        scratch.scratch("err"));
    EXPECT_EQ(result, -1);
    // The text given to perror carries its own line feed.
    EXPECT_EQ(printed, "select error\n: Bad file descriptor\n");
}

}  // namespace
