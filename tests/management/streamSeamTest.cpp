// The connection's reads and writes go through a Stream, so a layer over the
// socket (TLS) serves the same framing and replies. Here a layer of memory
// stands in for one: it hands out what the client "sent" and keeps what the
// server wrote, with no socket at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

// What the client sends, in bursts with a pause after each, handed out at
// most kPiece bytes a read; and what the server wrote, write by write. Once
// the bursts are out the peer has closed: ready, and a read gives 0.
struct MemoryLayer {
    static constexpr size_t kPiece = 10;
    std::vector<std::string> bursts;
    size_t burst = 0;
    size_t at = 0;
    bool pause = false;  // the next wait sees the pause after a burst
    std::vector<std::string> writes;
};

MemoryLayer &layerOf(const management::Stream &stream)
{
    return *static_cast<MemoryLayer *>(stream.session);
}

int memoryWait(const management::Stream &stream, int)
{
    MemoryLayer &layer = layerOf(stream);
    if (layer.pause) {
        layer.pause = false;
        return 0;
    }
    return 1;
}

ssize_t memoryRead(const management::Stream &stream, char *buf, size_t size)
{
    MemoryLayer &layer = layerOf(stream);
    if (layer.burst == layer.bursts.size())
        return 0;
    const std::string &burst = layer.bursts[layer.burst];
    const size_t n = std::min({size, burst.size() - layer.at, MemoryLayer::kPiece});
    std::memcpy(buf, burst.data() + layer.at, n);
    layer.at += n;
    if (layer.at == burst.size()) {
        ++layer.burst;
        layer.at = 0;
        layer.pause = true;
    }
    return static_cast<ssize_t>(n);
}

ssize_t memoryWrite(const management::Stream &stream, const char *buf, size_t size)
{
    layerOf(stream).writes.emplace_back(buf, size);
    return static_cast<ssize_t>(size);
}

ssize_t failedWrite(const management::Stream &, const char *, size_t)
{
    return -1;
}

constexpr management::StreamOps kMemoryOps{memoryWait, memoryRead, memoryWrite};
constexpr management::StreamOps kFailingWrites{memoryWait, memoryRead, failedWrite};

std::string serveOver(const management::StreamOps &ops, MemoryLayer *layer,
                      const DeviceFiles &device)
{
    const management::Stream stream{&ops, -1, layer};
    return captureOutput(
        1, [&] { management::serveClient(stream, device.files(), [] {}); }, device.scratch("out"));
}

TEST(StreamSeam, AServedLayerGetsTheRepliesTheSocketWouldGet)
{
    DeviceFiles device;
    MemoryLayer layer;
    // A burst read in pieces is one request; 1500 bytes in one burst are
    // two, the first 1024 bytes and the rest.
    const std::string url = R"({"Command":"CMD_GetUrlAddr"})";
    const std::string padded = R"({"Command":"CMD_GetNetConf"})" + std::string(1500 - 28, ' ');
    layer.bursts = {url, padded};
    const std::string printed = serveOver(kMemoryOps, &layer, device);

    ASSERT_EQ(layer.writes.size(), 3u);
    EXPECT_EQ(layer.writes[0],
              "{\n\t\"response\":\t1,\n\t\"Data\":\t\"https://gate.example/ws/AccessGate\"\n}");
    EXPECT_EQ(layer.writes[1].rfind("{\n\t\"response\":\t1,\n\t\"Data\":\t{\n\t\t\"IP\":", 0), 0u)
        << layer.writes[1];
    EXPECT_EQ(layer.writes[2], plainReply(0));  // 476 spaces are no request
    EXPECT_EQ(printed, url + "\n" + padded.substr(0, 1024) + "\n" + padded.substr(1024) + "\n");
}

TEST(StreamSeam, AWriteTheLayerRefusesIsReportedAndServingGoesOn)
{
    DeviceFiles device;
    FakeReaderLoop loop;
    MemoryLayer layer;
    layer.bursts = {R"({"Command":"CMD_CtrRelay"})", R"({"Command":"CMD_CtrLight"})"};
    const std::string printed = serveOver(kFailingWrites, &layer, device);
    EXPECT_EQ(printed, std::string(R"({"Command":"CMD_CtrRelay"})") + "\nSend data Failed" +
                           R"({"Command":"CMD_CtrLight"})" + "\nSend data Failed");
    EXPECT_EQ(loop.taken().size(), 2u);
}

}  // namespace
