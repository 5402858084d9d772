// The size limit of the service's reply, over HTTPS and plain HTTP: a body
// past 64 KiB fails the check as soon as its bytes have come, whether it is
// announced by its Content-Length, sent in chunks, ended by the close of the
// connection, compressed, or never ends at all; a body of 64 KiB passes in
// every framing.
#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "gateTestSupport.h"
#include "gateTransport.h"

namespace {

using gateTest::CheckRun;
using gateTest::Simulator;

constexpr char kCard[] = "0A1B2C3D\n";
constexpr size_t kLimit = authorisation::kReplyLengthLimit;
// Chunks as large as this, so that the framing is a small part of the body.
constexpr size_t kChunk = 16384;

// A grant whose Color, "Color:101" padded with x, makes the envelope
// exactly `size` bytes.
std::string grantOfSize(size_t size)
{
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns1=\"http://readerd.invalid/accessgate/\"><SOAP-ENV:Body>"
        "<ns1:GrantAccessResponse><AccessGranted><OpenRelay>true</OpenRelay><Color>Color:101";
    const std::string tail =
        "</Color></AccessGranted></ns1:GrantAccessResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The bytes of a body of `size` bytes sent in chunks of `chunk` bytes, as
// the simulator frames it: each chunk's size in hex and CRLF, its bytes and
// CRLF, then the last, empty chunk.
size_t chunkedSize(size_t size, size_t chunk)
{
    size_t total = 5;  // "0\r\n\r\n"
    for (size_t left = size; left > 0; left -= std::min(left, chunk)) {
        const size_t n = std::min(left, chunk);
        size_t digits = 0;
        for (size_t v = n; v > 0; v >>= 4)
            ++digits;
        total += digits + 2 + n + 2;
    }
    return total;
}

// The body size whose chunked form is exactly `total` bytes.
size_t bodyForChunkedSize(size_t total, size_t chunk)
{
    size_t size = total;
    while (size > 0 && chunkedSize(size, chunk) > total)
        --size;
    return size;
}

struct SizeCase {
    const char *name;
    std::string scenario;  // "FILE" stands for the body file
    size_t bodySize;       // of the body file; 0 when the scenario needs none
    bool answered;
};

class AccessGateReplySizeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(pki.ok()) << gateTest::readFile(dir.file("pki.out"));
        ASSERT_TRUE(pki.make("localhost", "localhost", "trusted"));
        gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    }

    CheckRun check(const std::string &url)
    {
        std::string db = dir.file("reader.db");
        EXPECT_TRUE(gateTest::makeReaderDb(db, 7, url.c_str()));
        return gateTest::runCheck(dir, [&](authorisation::GateAnswer *answer) {
            return authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
        });
    }

    gateTest::TempDir dir;
    gateTest::Pki pki{dir};
};

TEST_F(AccessGateReplySizeTest, ABodyPastTheLimitFailsTheCheckInEveryFraming)
{
    const size_t chunkedAtLimit = bodyForChunkedSize(kLimit, kChunk);
    const size_t chunkedPastLimit = bodyForChunkedSize(kLimit + 1, kChunk);
    ASSERT_EQ(chunkedSize(chunkedAtLimit, kChunk), kLimit);
    ASSERT_EQ(chunkedSize(chunkedPastLimit, kChunk), kLimit + 1);
    const std::string chunked = "chunked " + std::to_string(kChunk) + " raw FILE";
    const SizeCase cases[] = {
        {"Content-Length at the limit", "raw FILE", kLimit, true},
        {"chunked, at the limit with its framing", chunked, chunkedAtLimit, true},
        {"close-delimited at the limit", "no-length raw FILE", kLimit, true},
        {"compressed, inflating to less than the limit", "gzip raw FILE", kLimit / 2, true},
        {"Content-Length past the limit", "raw FILE", kLimit + 1, false},
        {"chunked, past the limit with its framing", chunked, chunkedPastLimit, false},
        {"close-delimited past the limit", "no-length raw FILE", kLimit + 1, false},
        {"close-delimited, 10 MiB", "no-length raw FILE", 10 << 20, false},
        {"compressed, inflating to 10 MiB", "gzip raw FILE", 10 << 20, false},
        {"endless chunked", "endless-chunked", 0, false},
        {"endless close-delimited", "endless-no-length", 0, false},
    };
    for (const bool tls : {true, false}) {
        for (const SizeCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over HTTPS" : " over HTTP"));
            std::string scenario = c.scenario;
            if (c.bodySize > 0) {
                const std::string file = dir.file("body.xml");
                gateTest::writeFile(file, grantOfSize(c.bodySize));
                scenario.replace(scenario.find("FILE"), 4, file);
            }
            std::vector<std::string> args{"--scenario", scenario};
            if (tls) {
                const std::vector<std::string> cert = pki.serveArgs("localhost");
                args.insert(args.end(), cert.begin(), cert.end());
            }
            Simulator sim(dir, args);
            ASSERT_FALSE(sim.url().empty());
            std::string url = sim.url();
            if (tls)
                url.replace(url.find("127.0.0.1"), 9, "localhost");
            CheckRun run = check(url);
            // Within the 5 s of the whole check: the limit ends it, not the
            // deadline. (Under the board's emulator on two loaded cores a
            // body at the limit over HTTPS took 2.02 s.)
            EXPECT_LT(run.seconds, 4.0);
            if (c.answered) {
                EXPECT_EQ(run.result, 0) << run.err;
                ASSERT_TRUE(run.answer.answered);
                EXPECT_EQ(run.answer.lightCode, 4);
                EXPECT_TRUE(run.answer.openRelay);
                EXPECT_EQ(run.err, "");
            } else {
                EXPECT_EQ(run.result, -1);
                EXPECT_FALSE(run.answer.answered);
                EXPECT_EQ(run.out.find("GrantAccess successful"), std::string::npos);
                EXPECT_NE(run.err.find("SOAP 1.1 fault SOAP-ENV:Server [no subcode]\n"
                                       "\"Reply too large\"\n"
                                       "Detail: the access service's reply went past 64 KiB"),
                          std::string::npos)
                    << run.err;
            }
        }
    }
}

}  // namespace
