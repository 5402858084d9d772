// CMD_GetOfflineCache and CMD_ClearOfflineCache on a real cache file: what
// the reply tells of the cache, the cards only when asked, and clearing.
#include <cJSON.h>

#include <string>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "managementTestSupport.h"
#include "state/health.h"
#include "storage/offlineCache.h"
#include "tcpCommands.h"

namespace {

using managementTest::DeviceFiles;

// 2026-12-19T09:00:00.000Z and an hour later.
constexpr int64_t kFirstMs = 1797670800000;
constexpr int64_t kLaterMs = kFirstMs + 3600 * 1000;

class OfflineCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = device.scratch("offline.db");
        files = device.files();
        files.offlineDb = path.c_str();
        state::CardFlowHealth health = state::readCardFlowHealth();
        health.offlineCached = true;
        state::publishCardFlowHealth(health);
    }
    void TearDown() override { state::publishCardFlowHealth(state::CardFlowHealth{}); }

    // The reply's text to `request`, as it would be sent.
    std::string reply(const std::string &request)
    {
        management::CommandReply out;
        int code = 0;
        (void)testSupport::captureOutput(
            1, [&] { code = management::parse_data(request.c_str(), &out, files); },
            device.scratch("out"));
        const management::JsonText text = management::replyText(code, std::move(out));
        EXPECT_NE(text, nullptr);
        const management::JsonPtr parsed(cJSON_Parse(text.get()));
        const management::JsonText compact(cJSON_PrintUnformatted(parsed.get()));
        return compact.get();
    }

    DeviceFiles device;
    std::string path;
    base::Paths files;
};

TEST_F(OfflineCommands, TheReplyTellsTheCountAndTimesAndTheCardsOnlyWhenAsked)
{
    storage::OfflineCache cache;
    ASSERT_EQ(storage::openOfflineCache(path.c_str(), 10, 7 * 24 * 3600 * 1000LL, &cache), 0);
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache"})"),
              R"({"response":1,"Data":{"Mode":"cached","Count":0,"Oldest":"","Newest":""}})");
    ASSERT_EQ(storage::rememberGrant(cache, "4D3C2B1A\n", kFirstMs, 1), 0);
    ASSERT_EQ(storage::rememberGrant(cache, "04A1B2C3D4E5F6", kLaterMs, 3), 0);
    const std::string summary = R"("Mode":"cached","Count":2,"Oldest":"2026-12-19T09:00:00.000Z",)"
                                R"("Newest":"2026-12-19T10:00:00.000Z")";
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache","Data":{"Cards":false}})"),
              R"({"response":1,"Data":{)" + summary + "}}");
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache","Data":{"Cards":true}})"),
              R"({"response":1,"Data":{)" + summary +
                  R"(,"Cards":[{"card":"04A1B2C3D4E5F6","granted":"2026-12-19T10:00:00.000Z",)"
                  R"("light":3},{"card":"4D3C2B1A","granted":"2026-12-19T09:00:00.000Z",)"
                  R"("light":1}]}})");

    // Cleared while the loop's connection is open: it finds nothing after.
    EXPECT_EQ(reply(R"({"Command":"CMD_ClearOfflineCache"})"), R"({"response":1})");
    storage::OfflineGrant grant;
    EXPECT_EQ(storage::lookUpGrant(cache, "4D3C2B1A", kLaterMs, &grant),
              storage::OfflineLookup::unknown);
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache","Data":{"Cards":true}})"),
              R"({"response":1,"Data":{"Mode":"cached","Count":0,"Oldest":"","Newest":"",)"
              R"("Cards":[]}})");
}

TEST_F(OfflineCommands, WithoutACacheFileClosedModeIsAnEmptyCacheAndCachedModeAFailure)
{
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache"})"), R"({"response":0})");
    state::publishCardFlowHealth(state::CardFlowHealth{});
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache"})"),
              R"({"response":1,"Data":{"Mode":"closed","Count":0,"Oldest":"","Newest":""}})");
    // Nothing to forget is no failure, and no file is made for it.
    EXPECT_EQ(reply(R"({"Command":"CMD_ClearOfflineCache"})"), R"({"response":1})");
    EXPECT_FALSE(testSupport::exists(path));
    // A file that is there but no cache is a failure either way.
    testSupport::writeFile(path, "not a database");
    EXPECT_EQ(reply(R"({"Command":"CMD_GetOfflineCache"})"), R"({"response":0})");
    EXPECT_EQ(reply(R"({"Command":"CMD_ClearOfflineCache"})"), R"({"response":0})");
}

}  // namespace
