// The event store on real SQLite files: seq never given twice (across
// reopening, dropping the oldest, a failed transaction), the bound, paging,
// a store that cannot be written, and the writer's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "storage/events.h"
#include "storageTestSupport.h"

namespace {

using storage::Event;
using storage::EventKind;
using storageTest::TempDir;

Event cardEvent(EventKind kind, const char *card)
{
    Event event;
    event.kind = kind;
    storage::setEventText(event.card, card);
    event.light = 1;
    event.relay = 1;
    event.checkMs = 42;
    return event;
}

int appendCards(storage::EventStore &store, int count)
{
    std::vector<Event> events(count, cardEvent(EventKind::granted, "4D3C2B1A"));
    return storage::appendEvents(store, events.data(), count);
}

std::vector<uint64_t> seqsAfter(const std::string &path, uint64_t after, int max)
{
    std::vector<Event> out(max);
    int count = -1;
    EXPECT_EQ(storage::readEventsAfter(path.c_str(), after, out.data(), max, &count), 0);
    std::vector<uint64_t> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(out[i].seq);
    return seqs;
}

storage::EventCounts countsOf(const std::string &path)
{
    storage::EventCounts counts;
    EXPECT_EQ(storage::readEventCounts(path.c_str(), &counts), 0);
    return counts;
}

TEST(EventStore, SeqGrowsAcrossReopeningAndDropsAndIsNeverGivenAgain)
{
    TempDir dir;
    const std::string path = dir.file("events.db");
    {
        storage::EventStore store;
        ASSERT_EQ(storage::openEventStore(path.c_str(), 3, &store), 0);
        ASSERT_EQ(appendCards(store, 2), 0);
        ASSERT_EQ(appendCards(store, 3), 0);
    }
    // Bound 3: the two oldest went, and are counted.
    EXPECT_EQ(seqsAfter(path, 0, 10), (std::vector<uint64_t>{3, 4, 5}));
    storage::EventCounts counts = countsOf(path);
    EXPECT_EQ(counts.lastSeq, 5u);
    EXPECT_EQ(counts.kept, 3u);
    EXPECT_EQ(counts.dropped, 2u);

    // Every event dropped, by someone else as well: the next seq still
    // follows the highest ever given.
    testSupport::runSql(path, "delete from event;");
    storage::EventStore store;
    ASSERT_EQ(storage::openEventStore(path.c_str(), 3, &store), 0);
    Event one = cardEvent(EventKind::refused, "11223344");
    ASSERT_EQ(storage::appendEvents(store, &one, 1), 0);
    EXPECT_EQ(one.seq, 6u);
    EXPECT_EQ(seqsAfter(path, 0, 10), (std::vector<uint64_t>{6}));
}

TEST(EventStore, PagesOldestFirstAndKeepsEveryField)
{
    TempDir dir;
    const std::string path = dir.file("events.db");
    storage::EventStore store;
    ASSERT_EQ(storage::openEventStore(path.c_str(), 100, &store), 0);
    // One event of each kind, each field set.
    std::vector<Event> events;
    for (int k = 0; k <= static_cast<int>(EventKind::settingsChanged); ++k) {
        Event event = cardEvent(static_cast<EventKind>(k), "04A1B2C3D4E5F6");
        event.timeMs = 1700000000123 + k;
        event.device = 7;
        event.light = k % 6;
        event.relay = k % 2;
        storage::setEventText(event.error, "http 500");
        storage::setEventText(event.subject, "CMD_CtrRelay");
        storage::setEventText(event.source, "10.200.0.1");
        events.push_back(event);
    }
    ASSERT_EQ(storage::appendEvents(store, events.data(), static_cast<int>(events.size())), 0);

    std::vector<Event> out(events.size());
    int count = 0;
    ASSERT_EQ(storage::readEventsAfter(path.c_str(), 0, out.data(), 100, &count), 0);
    ASSERT_EQ(count, static_cast<int>(events.size()));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(storage::eventKindName(events[i].kind));
        EXPECT_EQ(out[i].seq, i + 1);
        EXPECT_EQ(out[i].kind, events[i].kind);
        EXPECT_EQ(out[i].timeMs, events[i].timeMs);
        EXPECT_EQ(out[i].device, 7);
        EXPECT_STREQ(out[i].card, "04A1B2C3D4E5F6");
        EXPECT_EQ(out[i].light, events[i].light);
        EXPECT_EQ(out[i].relay, events[i].relay);
        EXPECT_EQ(out[i].checkMs, 42);
        EXPECT_STREQ(out[i].error, "http 500");
        EXPECT_STREQ(out[i].subject, "CMD_CtrRelay");
        EXPECT_STREQ(out[i].source, "10.200.0.1");
    }
    EXPECT_STREQ(storage::eventKindName(EventKind::retryRefused), "retry_refused");
    EXPECT_STREQ(storage::eventKindName(EventKind::settingsChanged), "settings_changed");

    // Pages: after a seq, at most Max.
    EXPECT_EQ(seqsAfter(path, 3, 2), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(seqsAfter(path, 13, 5), (std::vector<uint64_t>{}));

    // The exporter's mark never goes back.
    EXPECT_EQ(storage::markEventsSent(path.c_str(), 5), 0);
    EXPECT_EQ(storage::markEventsSent(path.c_str(), 2), 0);
    EXPECT_EQ(countsOf(path).sentSeq, 5u);
}

// A store made before events carried a client keeps its events and seqs,
// and takes the client of the events after.
TEST(EventStore, AStoreWithoutTheClientColumnGetsIt)
{
    TempDir dir;
    const std::string path = dir.file("events.db");
    testSupport::runSql(path,
                        "create table event(seq integer primary key autoincrement, time_ms "
                        "integer not null, kind text not null, device integer not null, card "
                        "text not null, light integer not null, relay integer not null, check_ms "
                        "integer not null, error text not null, subject text not null, source "
                        "text not null);"
                        "create table counter(name text primary key, value integer not null);"
                        "insert into event values(1, 1, 'started', 7, '', -1, -1, -1, '', "
                        "'0.1.0', '');");
    storage::EventStore store;
    ASSERT_EQ(storage::openEventStore(path.c_str(), 100, &store), 0);
    Event audited;
    audited.kind = EventKind::management;
    storage::setEventText(audited.subject, "CMD_CtrRelay");
    storage::setEventText(audited.client, "/CN=installer-anna/O=Site");
    ASSERT_EQ(storage::appendEvents(store, &audited, 1), 0);
    EXPECT_EQ(audited.seq, 2u);
    Event out[2];
    int count = 0;
    ASSERT_EQ(storage::readEventsAfter(path.c_str(), 0, out, 2, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(out[0].subject, "0.1.0");
    EXPECT_STREQ(out[0].client, "");
    EXPECT_STREQ(out[1].client, "/CN=installer-anna/O=Site");
    // Opened again, it has the column already.
    storage::EventStore again;
    EXPECT_EQ(storage::openEventStore(path.c_str(), 100, &again), 0);
}

TEST(EventStore, MissingFolderOrFileOpensNothing)
{
    TempDir dir;
    storage::EventStore store;
    char why[128] = "";
    EXPECT_EQ(
        storage::openEventStore(dir.file("missing/events.db").c_str(), 10, &store, why, sizeof why),
        -1);
    EXPECT_STRNE(why, "");
    EXPECT_FALSE(testSupport::entryExists(dir.file("missing")));
    Event out[1];
    int count = -1;
    EXPECT_EQ(storage::readEventsAfter(dir.file("events.db").c_str(), 0, out, 1, &count), -1);
    EXPECT_EQ(count, 0);
    // Reading does not make the file.
    EXPECT_FALSE(testSupport::entryExists(dir.file("events.db")));
}

// A full disk and a read-only one: the transaction fails whole, no seq is
// used up, what was committed stays, and once there is room again the next
// event takes the seq after the last committed one.
TEST(EventStore, UnwritableStoreKeepsWhatWasCommittedAndUsesNoSeq)
{
    if (!storageTest::canMount())
        GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    const int status = storageTest::runInChild([&] {
        if (!storageTest::enterPrivateMounts() ||
            !storageTest::mountTmpfs(dir.path(), "size=256k,mode=755"))
            return 10;
        const std::string path = dir.file("events.db");
        storage::EventStore store;
        if (storage::openEventStore(path.c_str(), 1000000, &store) != 0)
            return 11;
        // Fill the disk.
        uint64_t committed = 0;
        for (int i = 0; i < 100000; ++i) {
            Event event = cardEvent(EventKind::queued, "4D3C2B1A");
            storage::setEventText(event.subject, std::string(60, 'x').c_str());
            char why[128] = "";
            if (storage::appendEvents(store, &event, 1, why, sizeof why) != 0) {
                if (event.seq != 0 || std::string(why).find("full") == std::string::npos)
                    return 12;
                break;
            }
            committed = event.seq;
        }
        if (committed < 10 || countsOf(path).lastSeq != committed)
            return 13;
        if (seqsAfter(path, committed - 1, 5) != std::vector<uint64_t>{committed})
            return 16;
        // Read-only: refused too.
        store.db.reset();
        if (!storageTest::remountReadOnly(dir.path()))
            return 14;
        storage::EventStore readOnly;
        Event event = cardEvent(EventKind::queued, "4D3C2B1A");
        if (storage::openEventStore(path.c_str(), 1000, &readOnly) == 0 &&
            storage::appendEvents(readOnly, &event, 1) == 0)
            return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The writer's thread: events handed over come out committed, in order,
// with their time and the device address, each told to `committed`.
std::vector<uint64_t> committedSeqs;
void noteCommitted(const Event &event)
{
    committedSeqs.push_back(event.seq);
}

TEST(EventLog, CommitsHandedEventsInOrderOffTheCallersThread)
{
    TempDir dir;
    // Not started (its folder is missing): nothing is kept, nothing printed.
    storage::EventLogStart start{
        .path = nullptr, .readerDb = nullptr, .maxEvents = 1000, .committed = noteCommitted};
    const std::string missing = dir.file("missing/events.db");
    start.path = missing.c_str();
    const auto quiet = testSupport::captureOutput(1, [&] {
        EXPECT_EQ(storage::startEventLog(start), -1);
        storage::recordEvent(cardEvent(EventKind::granted, "1"));
    });
    EXPECT_EQ(quiet, "");
    EXPECT_FALSE(storage::eventLogRunning());
    EXPECT_EQ(storage::flushEventLog(100), -1);

    const std::string path = dir.file("events.db");
    const std::string readerDb = dir.file("reader.db");
    testSupport::runSql(readerDb,
                        "create table readerInfo(id integer primary key, devAddr "
                        "integer, serverUrl text); insert into readerInfo values(1, 7, '');");
    start.path = path.c_str();
    start.readerDb = readerDb.c_str();
    ASSERT_EQ(storage::startEventLog(start), 0);
    for (int i = 0; i < 200; ++i)
        storage::recordEvent(
            cardEvent(i % 2 ? EventKind::refused : EventKind::granted, std::to_string(i).c_str()));
    ASSERT_EQ(storage::flushEventLog(10000), 0);
    std::vector<Event> out(300);
    int count = 0;
    ASSERT_EQ(storage::readEventsAfter(path.c_str(), 0, out.data(), 300, &count), 0);
    ASSERT_EQ(count, 200);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(out[i].seq, static_cast<uint64_t>(i + 1));
        EXPECT_STREQ(out[i].card, std::to_string(i).c_str());
        EXPECT_EQ(out[i].device, 7);
        EXPECT_GT(out[i].timeMs, 1600000000000);
    }
    ASSERT_EQ(committedSeqs.size(), 200u);
    EXPECT_EQ(committedSeqs.back(), 200u);
    EXPECT_EQ(storage::unstoredEventCount(), 0u);
}

// A store that cannot be written (here another connection holds it locked,
// as a backup would) costs one warning at the first failed batch and then
// at most one a minute, on the writer's clock, however many batches fail;
// each failed event is counted, and once the store can be written again the
// next event is committed with the first seq.
std::chrono::steady_clock::time_point handClock{std::chrono::hours(1)};

TEST(EventLog, AStoreThatCannotBeWrittenWarnsAtMostOnceAMinute)
{
    TempDir dir;
    const std::string path = dir.file("events.db");
    storage::EventLogStart start{.path = path.c_str(),
                                 .readerDb = nullptr,
                                 .maxEvents = 1000,
                                 .committed = nullptr,
                                 .now = [] { return handClock; }};
    ASSERT_EQ(storage::startEventLog(start), 0);
    const std::string warning = "Events not stored in " + path + ": database is locked\n";
    // Each failed batch waits out the store's busy time (a second) first.
    const auto batchAt = [&](std::chrono::milliseconds sinceStart) {
        handClock = std::chrono::steady_clock::time_point{std::chrono::hours(1)} + sinceStart;
        return testSupport::captureOutput(1, [&] {
            storage::recordEvent(cardEvent(EventKind::granted, "4D3C2B1A"));
            EXPECT_EQ(storage::flushEventLog(10000), 0);
        });
    };
    std::optional<storageTest::DatabaseLock> lock;
    lock.emplace(path, "begin exclusive");
    using std::chrono::milliseconds;
    EXPECT_EQ(batchAt(milliseconds(0)), warning);
    EXPECT_EQ(batchAt(milliseconds(59999)), "");
    EXPECT_EQ(batchAt(milliseconds(60000)), warning);  // a minute after the first
    EXPECT_EQ(batchAt(milliseconds(119999)), "");      // paced from the last one
    EXPECT_EQ(storage::unstoredEventCount(), 4u);

    lock.reset();
    EXPECT_EQ(batchAt(milliseconds(120000)), "");
    EXPECT_EQ(seqsAfter(path, 0, 10), std::vector<uint64_t>{1});
    EXPECT_EQ(storage::unstoredEventCount(), 4u);
}

}  // namespace
