// Every database statement takes the process-wide `state::rwlock`: queries the read
// side, so they run beside each other, changes the write side. The test
// thread holds one side and watches whether an operation on another thread
// can finish before it lets go.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "state/deviceState.h"
#include "storage/schema.h"
#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

enum class Side { Read, Write };

struct Operation {
    const char *name;
    Side side;
    std::function<int(const TempDir &)> run;
};

// Test listings show a row by its name.
void PrintTo(const Operation &row, std::ostream *os)
{
    *os << row.name;
}

std::string readerDb(const TempDir &dir)
{
    return dir.file("reader.db");
}

std::string cardDb(const TempDir &dir)
{
    return dir.file("card.db");
}

const Operation kOperations[] = {
    {"readDevAddr", Side::Read,
     [](const TempDir &d) {
         int32_t v = 0;
         return storage::readDevAddr(readerDb(d).c_str(), &v);
     }},
    {"writeDevAddr", Side::Write,
     [](const TempDir &d) { return storage::writeDevAddr(readerDb(d).c_str(), 3); }},
    {"readUrlConfig", Side::Read,
     [](const TempDir &d) {
         char url[1024] = {};
         return storage::readUrlConfig(readerDb(d).c_str(), url, sizeof url);
     }},
    {"writeUrlConfig", Side::Write,
     [](const TempDir &d) { return storage::writeUrlConfig(readerDb(d).c_str(), "https://x"); }},
    {"read_DevAddr_Url_Config", Side::Read,
     [](const TempDir &d) {
         int32_t v = 0;
         char url[256] = {};
         return storage::read_DevAddr_Url_Config(readerDb(d).c_str(), &v, url, sizeof url);
     }},
    {"writeCardRecord", Side::Write,
     [](const TempDir &d) { return storage::writeCardRecord(cardDb(d).c_str(), "0A1B2C3D\n"); }},
    {"readCardRecord", Side::Read,
     [](const TempDir &d) { return storage::readCardRecord(cardDb(d).c_str()) ? 0 : -1; }},
    {"deleteCardRecord", Side::Write,
     [](const TempDir &d) { return storage::deleteCardRecord(cardDb(d).c_str(), 1); }},
};

class StorageLock : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override
    {
        runSql(readerDb(dir), std::string(storage::kReaderInfoSchema) +
                                  "insert into readerInfo values(1, 7, 'https://gate');");
        runSql(cardDb(dir), std::string(storage::kCardSchema) +
                                "insert into card(cardNum) values('11111111\n');");
    }

    // Holds `held` of rwlock while the operation runs on another thread, for
    // at most `window`. Gives whether the operation finished while the lock
    // was still held, and checks that it finishes once released.
    bool finishesWhileHolding(Side held, std::chrono::milliseconds window)
    {
        if (held == Side::Read)
            pthread_rwlock_rdlock(&state::rwlock);
        else
            pthread_rwlock_wrlock(&state::rwlock);
        std::atomic<bool> finished{false};
        int rc = -2;
        std::thread worker([&] {
            rc = GetParam().run(dir);
            finished = true;
        });
        const auto until = std::chrono::steady_clock::now() + window;
        while (!finished && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const bool whileHeld = finished;
        pthread_rwlock_unlock(&state::rwlock);
        worker.join();
        EXPECT_EQ(rc, 0);
        return whileHeld;
    }

    TempDir dir;
};

// A blocked operation is watched for a short while; one that should pass
// gets a generous bound, for slow emulated runs.
constexpr std::chrono::milliseconds kBlockedWindow{150};
constexpr std::chrono::milliseconds kPassingBound{5000};

TEST_P(StorageLock, WaitsForAHeldWriteSide)
{
    EXPECT_FALSE(finishesWhileHolding(Side::Write, kBlockedWindow));
}

TEST_P(StorageLock, QueriesShareTheReadSideChangesWaitForIt)
{
    if (GetParam().side == Side::Read)
        EXPECT_TRUE(finishesWhileHolding(Side::Read, kPassingBound));
    else
        EXPECT_FALSE(finishesWhileHolding(Side::Read, kBlockedWindow));
}

INSTANTIATE_TEST_SUITE_P(Operations, StorageLock, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
