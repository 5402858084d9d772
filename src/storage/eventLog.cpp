// The event log's writer: a queue of events handed over by the card flow and
// the command servers, and a thread of its own that commits them to the
// store in batches, so that no caller waits for a sync.
#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <new>

#include "base/base.h"
#include "messages.h"
#include "storage/events.h"

namespace storage {

namespace {

using Clock = std::chrono::steady_clock;

// Everything below is guarded by `lock`, but for what only the writer's
// thread touches (the store) and the atomics.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
pthread_cond_t written = PTHREAD_COND_INITIALIZER;
// Made by startEventLog, on the heap: an array of events, whose fields do
// not start at zero, would otherwise sit in the program's data, 190 KiB of
// the file on every board whether events are kept or not.
std::unique_ptr<Event[]> backlog;
int backlogStart = 0;
int backlogCount = 0;
uint64_t handedOver = 0;  // events taken into the backlog, ever
uint64_t finished = 0;    // of them, committed or given up

std::atomic<bool> running{false};
std::atomic<uint64_t> unstored{0};

EventLogStart started;
EventStore store;

int64_t utcMillisecondsNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The device address as stored, read without a word on failure: the card
// flow's own reads already report a broken reader.db.
int32_t deviceAddress(const char *readerDb)
{
    if (readerDb == nullptr)
        return -1;
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(readerDb, &raw, SQLITE_OPEN_READONLY, nullptr);
    const SqliteDb db(raw);
    if (opened != SQLITE_OK)
        return -1;
    sqlite3_busy_timeout(db.get(), 300);
    sqlite3_stmt *rawStatement = nullptr;
    sqlite3_prepare_v2(db.get(), "select devAddr from readerInfo where id=1;", -1, &rawStatement,
                       nullptr);
    const SqliteStatement select(rawStatement);
    if (!select || sqlite3_step(select.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(select.get(), 0);
}

// Takes every waiting event (at most `max`) into `out`, waiting for one.
int takeBatch(Event *out, int max)
{
    pthread_mutex_lock(&lock);
    while (backlogCount == 0)
        pthread_cond_wait(&arrived, &lock);
    int taken = 0;
    while (taken < max && backlogCount > 0) {
        out[taken++] = backlog[backlogStart];
        backlogStart = (backlogStart + 1) % kEventLogBacklog;
        --backlogCount;
    }
    pthread_mutex_unlock(&lock);
    return taken;
}

void noteFinished(int count)
{
    pthread_mutex_lock(&lock);
    finished += static_cast<uint64_t>(count);
    pthread_cond_broadcast(&written);
    pthread_mutex_unlock(&lock);
}

// A store that cannot be written: one warning now, then at most one a
// minute however many batches fail.
void warnUnwritable(const char *why, Clock::time_point *lastWarning, bool *warned)
{
    const Clock::time_point now = started.now != nullptr ? started.now() : Clock::now();
    if (*warned && now - *lastWarning < std::chrono::seconds(kEventWarningIntervalS))
        return;
    *warned = true;
    *lastWarning = now;
    base::log<kEventsNotStored>(started.path, why);
}

void *writeEvents(void *)
{
    constexpr int kBatchMax = 64;
    const std::unique_ptr<Event[]> batch(new (std::nothrow) Event[kBatchMax]);
    if (!batch)
        return nullptr;  // nothing is written: the events wait, counted as they overflow
    Clock::time_point lastWarning{};
    bool warned = false;
    for (;;) {
        const int count = takeBatch(batch.get(), kBatchMax);
        const int32_t device = deviceAddress(started.readerDb);
        for (int i = 0; i < count; ++i)
            batch[i].device = device;
        char why[128] = "";
        if (appendEvents(store, batch.get(), count, why, sizeof why) == 0) {
            if (started.committed != nullptr)
                for (int i = 0; i < count; ++i)
                    started.committed(batch[i]);
        } else {
            unstored += static_cast<uint64_t>(count);
            warnUnwritable(why, &lastWarning, &warned);
        }
        noteFinished(count);
    }
    return nullptr;
}

}  // namespace

int startEventLog(const EventLogStart &start)
{
    if (running || start.path == nullptr)
        return -1;
    // The backlog only once the store is there: without the state folder
    // the daemon keeps no event and holds no memory for them.
    if (openEventStore(start.path, start.maxEvents, &store) != 0)
        return -1;
    backlog.reset(new (std::nothrow) Event[kEventLogBacklog]);
    if (!backlog) {
        store.db.reset();
        return -1;
    }
    started = start;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, writeEvents, nullptr) != 0) {
        store.db.reset();
        backlog.reset();
        return -1;
    }
    pthread_detach(thread);
    running = true;
    return 0;
}

void recordEvent(const Event &event)
{
    if (!running)
        return;
    pthread_mutex_lock(&lock);
    if (backlogCount == kEventLogBacklog) {
        pthread_mutex_unlock(&lock);
        ++unstored;
        return;
    }
    Event &slot = backlog[(backlogStart + backlogCount) % kEventLogBacklog];
    slot = event;
    slot.seq = 0;
    slot.timeMs = utcMillisecondsNow();
    ++backlogCount;
    ++handedOver;
    pthread_cond_signal(&arrived);
    pthread_mutex_unlock(&lock);
}

bool eventLogRunning()
{
    return running;
}

uint64_t unstoredEventCount()
{
    return unstored;
}

int flushEventLog(int ms)
{
    if (!running)
        return -1;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&lock);
    const uint64_t target = handedOver;
    int rc = 0;
    while (finished < target && rc == 0)
        rc = pthread_cond_timedwait(&written, &lock, &deadline);
    const bool done = finished >= target;
    pthread_mutex_unlock(&lock);
    return done ? 0 : -1;
}

}  // namespace storage
