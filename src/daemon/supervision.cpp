#include "supervision.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "storage/storage.h"

namespace readerd {

namespace {

using Clock = std::chrono::steady_clock;

// How often the watchdog is fed and the status renewed. A turn takes from a
// few milliseconds (a reader that answers "no card" at once) to a little
// over the access check's 5 s limit; after a short turn the next report
// waits, after a long one it goes at once.
constexpr std::chrono::seconds kReportInterval{1};

// A count of the queue is kept until the queue's files change (their
// stamps, as the loop watches them), and taken again at least this often,
// for a change that left the stamps as they were (within one tick of the
// file system's clock, same size). Counting walks the whole table: at
// 100,000 queued cards, 4.7 ms on a desktop core, every second on the loop's
// thread during the outage that queued them.
constexpr std::chrono::seconds kRecountInterval{60};

// Only the loop's thread calls the supervisor, so these need no lock.
const char *cardDb = nullptr;
Clock::time_point lastReport;
unsigned long answeredChecksSeen = 0;
char lastAnswerText[32] = "none yet";
struct QueueCount {
    bool valid = false;
    storage::DatabaseStamp stamp;
    Clock::time_point taken;
    long cards = 0;
};
QueueCount kept;

// The queue's length, counted again only when the kept count may be stale;
// false when the queue cannot be read. The stamps are taken before the
// count, so a change between the two is seen at the next report.
bool queueLength(long *cards)
{
    storage::DatabaseStamp stamp;
    const bool stamped = storage::readDatabaseStamp(cardDb, &stamp) == 0;
    const Clock::time_point now = Clock::now();
    const bool fresh =
        kept.valid && stamped && stamp == kept.stamp && now - kept.taken < kRecountInterval;
    if (!fresh) {
        long counted = 0;
        if (storage::countCardRecords(cardDb, &counted) != 0) {
            kept.valid = false;
            return false;
        }
        // Kept only with stamps to compare the next ones with.
        kept = QueueCount{.valid = stamped, .stamp = stamp, .taken = now, .cards = counted};
    }
    *cards = kept.cards;
    return true;
}

// Sends `head` (READY=1 or WATCHDOG=1) together with the status line. A
// failed send changes nothing the daemon does: the service manager that
// misses it restarts the daemon, which is what the watchdog is for.
void report(const char *head)
{
    long queued = 0;
    char queue[32];
    if (queueLength(&queued))
        std::snprintf(queue, sizeof queue, "%ld", queued);
    else
        std::snprintf(queue, sizeof queue, "unreadable");
    char message[160];
    std::snprintf(message, sizeof message, "%s\nSTATUS=queued cards: %s; last answered check: %s",
                  head, queue, lastAnswerText);
    (void)sd_notify(0, message);
    lastReport = Clock::now();
}

void lineOpen()
{
    report("READY=1");
}

void turnDone(const loop::CardFlowState &state)
{
    if (state.answeredChecks != answeredChecksSeen) {
        answeredChecksSeen = state.answeredChecks;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr ||
            std::strftime(lastAnswerText, sizeof lastAnswerText, "%Y-%m-%d %H:%M:%S", &local) == 0)
            std::snprintf(lastAnswerText, sizeof lastAnswerText, "%lld",
                          static_cast<long long>(now));
    }
    if (Clock::now() - lastReport >= kReportInterval)
        report("WATCHDOG=1");
}

}  // namespace

loop::LoopSupervisor serviceManagerSupervisor(const base::Paths &files)
{
    if (std::getenv("NOTIFY_SOCKET") == nullptr)
        return {};
    cardDb = files.cardDb;
    return loop::LoopSupervisor{.lineOpen = lineOpen, .turnDone = turnDone};
}

}  // namespace readerd
